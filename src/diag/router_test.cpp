// The router's protocols over real sockets on loopback. NAT-PMP and PCP have
// a fixed server port (5351), so every fake router takes an address of
// 127.0.0.0/8 of its own, and tests (and copies of this suite) run side by
// side. The fakes answer from the test's own thread where they can, so that
// each exchange happens in the order that the test writes down.
#include "diag/router.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/udp_socket.h"
#include "diag/pcp.h"

namespace diag {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Ipv4Address kLocal{127, 0, 0, 1};
// Far beyond any wait here; it only ends a test that would otherwise hang.
constexpr seconds kHangLimit{20};

// A UDP socket on port `port` of an address of 127.0.0.0/8 that nobody else
// holds; the address is drawn at random, so that two copies of the suite
// meet only by a chance that the bind then tells.
std::pair<base::UdpSocket, Ipv4Address> bindFreeGateway(uint16_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<uint8_t, 3> random{};
    EXPECT_TRUE(base::secureRandom(random));
    const Ipv4Address address{127, static_cast<uint8_t>(random[0] | 0x80), random[1],
                              static_cast<uint8_t>(random[2] | 0x02)};
    auto socket = base::UdpSocket::bind({.address = address, .port = port});
    if (socket) return {*std::move(socket), address};
  }
  ADD_FAILURE() << "no free loopback address for port " << port;
  std::abort();
}

struct Request {
  Bytes bytes;
  base::Ipv4Endpoint source;
};

Request receive(base::UdpSocket& socket) {
  std::array<uint8_t, 1500> buffer{};
  auto received = socket.receiveFrom(buffer, base::UdpSocket::Clock::now() + kHangLimit);
  EXPECT_TRUE(received) << received.error().message();
  if (!received) return {};
  return {Bytes(buffer.begin(), buffer.begin() + static_cast<long>(received->size)),
          received->source};
}

void put16(Bytes& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<uint8_t>(value & 0xFF);
}
void put32(Bytes& bytes, size_t offset, uint32_t value) {
  put16(bytes, offset, static_cast<uint16_t>(value >> 16));
  put16(bytes, offset + 2, static_cast<uint16_t>(value & 0xFFFF));
}
uint32_t get32(const Bytes& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

// A PCP answer to `request` as RFC 6887 lays it out: the request echoed with
// the R bit, a result code, a lifetime and an epoch; for a MAP, the assigned
// external endpoint in place of the suggested one.
Bytes pcpAnswer(const Bytes& request, uint8_t result, uint32_t lifetime,
                std::optional<base::Ipv4Endpoint> assigned = std::nullopt) {
  Bytes answer(request.size() >= kPcpMapRequestSize ? kPcpMapRequestSize : kPcpHeaderSize, 0);
  std::copy(request.begin(), request.begin() + static_cast<long>(answer.size()), answer.begin());
  answer[1] = static_cast<uint8_t>(request[1] | 0x80);
  answer[2] = 0;
  answer[3] = result;
  put32(answer, 4, lifetime);
  put32(answer, 8, 1000);
  std::fill(answer.begin() + 12, answer.begin() + 24, 0);
  if (assigned) {
    put16(answer, 42, assigned->port);
    std::fill(answer.begin() + 44, answer.begin() + 54, 0);
    answer[54] = 0xFF;
    answer[55] = 0xFF;
    std::copy(assigned->address.begin(), assigned->address.end(), answer.begin() + 56);
  }
  return answer;
}

// A NAT-PMP answer to an external-address request (RFC 6886 section 3.2).
Bytes natPmpAddressAnswer(uint16_t result, const Ipv4Address& address) {
  Bytes answer(12, 0);
  answer[1] = 128;
  put16(answer, 2, result);
  put32(answer, 4, 1000);
  std::copy(address.begin(), address.end(), answer.begin() + 8);
  return answer;
}

// A fake router's port 5351: answers every NAT-PMP request with `natPmp` and
// every PCP request by `pcp`, on a thread, until the test ends.
class FakePortMappingServer {
 public:
  using PcpReply = std::function<std::optional<Bytes>(const Bytes&)>;

  FakePortMappingServer(std::optional<Bytes> natPmp, PcpReply pcp) {
    auto [bound, boundAddress] = bindFreeGateway(kPcpServerPort);
    address_ = boundAddress;
    thread_ = std::jthread([socket = std::move(bound), natPmp = std::move(natPmp),
                            pcp = std::move(pcp)](const std::stop_token& stop) mutable {
      std::array<uint8_t, 1500> buffer{};
      while (!stop.stop_requested()) {
        auto got = socket.receiveFrom(buffer, base::UdpSocket::Clock::now() + milliseconds(50));
        if (!got) continue;
        if (got->size == 0) continue;
        const Bytes request(buffer.begin(), buffer.begin() + static_cast<long>(got->size));
        const std::optional<Bytes> answer = buffer[0] == 0 ? natPmp : pcp(request);
        if (answer) {
          EXPECT_TRUE(socket.sendTo(got->source, *answer));
        }
      }
    });
  }
  const Ipv4Address& address() const { return address_; }

 private:
  Ipv4Address address_{};
  std::jthread thread_;
};

RouterAnswers queryFor(const Ipv4Address& gateway, milliseconds budget = milliseconds(600)) {
  return queryRouter(gateway, kLocal, RouterClock::now() + budget);
}

TEST(QueryRouter, NatPmpResultsSetTheWrittenFlags) {
  struct Row {
    const char* what = "";
    uint16_t result = 0;
    Ipv4Address address{};
    RouterAnswer expected;
    std::string detail;
  };
  const std::vector<Row> rows{
      {.what = "an address",
       .result = 0,
       .address = {192, 0, 2, 7},
       .expected = {.answered = true, .externalAddress = Ipv4Address{192, 0, 2, 7}},
       .detail = "Success"},
      {.what = "0.0.0.0 is no address",
       .result = 0,
       .expected = {.answered = true},
       .detail = "Success"},
      {.what = "refused",
       .result = 2,
       .expected = {.answered = true, .forwardingImpossible = true},
       .detail = "Not Authorized/Refused"},
      {.what = "no upstream",
       .result = 3,
       .expected = {.answered = true, .notConnected = true},
       .detail = "Network Failure"},
      {.what = "out of resources",
       .result = 4,
       .expected = {.answered = true, .forwardingImpossible = true},
       .detail = "Out of resources"},
      {.what = "another result",
       .result = 5,
       .expected = {.answered = true},
       .detail = "Unsupported opcode"},
  };
  for (const Row& row : rows) {
    const FakePortMappingServer server(natPmpAddressAnswer(row.result, row.address),
                                       [](const Bytes&) { return std::nullopt; });
    const auto answers = queryFor(server.address(), milliseconds(300));
    const RouterAnswer& answer = answers.natPmp.answer;
    EXPECT_EQ(answer.answered, row.expected.answered) << row.what;
    EXPECT_EQ(answer.externalAddress, row.expected.externalAddress) << row.what;
    EXPECT_EQ(answer.forwardingImpossible, row.expected.forwardingImpossible) << row.what;
    EXPECT_EQ(answer.notConnected, row.expected.notConnected) << row.what;
    EXPECT_EQ(answers.natPmp.detail, row.detail) << row.what;
  }
}

TEST(QueryRouter, PcpResultsSetTheWrittenFlags) {
  struct Row {
    uint8_t result = 0;
    RouterAnswer expected;
    std::string detail;
  };
  const std::vector<Row> rows{
      {.result = 0, .expected = {.answered = true}, .detail = "SUCCESS"},
      {.result = 2,
       .expected = {.answered = true, .forwardingImpossible = true},
       .detail = "NOT_AUTHORIZED"},
      {.result = 8,
       .expected = {.answered = true, .forwardingImpossible = true},
       .detail = "NO_RESOURCES"},
      {.result = 7,
       .expected = {.answered = true, .notConnected = true},
       .detail = "NETWORK_FAILURE"},
      {.result = 1, .expected = {.answered = true}, .detail = "UNSUPP_VERSION"},
  };
  for (const Row& row : rows) {
    const FakePortMappingServer server(
        std::nullopt, [&](const Bytes& request) { return pcpAnswer(request, row.result, 0); });
    const auto answers = queryFor(server.address(), milliseconds(300));
    const RouterAnswer& answer = answers.pcp.answer;
    EXPECT_EQ(answer.answered, row.expected.answered) << row.detail;
    EXPECT_EQ(answer.externalAddress, std::nullopt) << row.detail;
    EXPECT_EQ(answer.forwardingImpossible, row.expected.forwardingImpossible) << row.detail;
    EXPECT_EQ(answer.notConnected, row.expected.notConnected) << row.detail;
    EXPECT_EQ(answers.pcp.detail, row.detail);
  }
}

TEST(QueryRouter, AServerThatSpeaksOnlyTheOtherProtocolIsNoAnswer) {
  // NAT-PMP's "unsupported version" to PCP, and PCP's to NAT-PMP.
  Bytes pcpRefusal(24, 0);
  pcpRefusal[0] = 2;
  pcpRefusal[1] = 0x80;
  pcpRefusal[3] = 1;
  const FakePortMappingServer server(pcpRefusal, [](const Bytes&) {
    Bytes refusal(8, 0);
    refusal[1] = 0x80;
    refusal[3] = 1;
    return refusal;
  });
  const auto answers = queryFor(server.address(), milliseconds(300));
  EXPECT_FALSE(answers.natPmp.answer.answered);
  EXPECT_EQ(answers.natPmp.detail, "Unsupported Version");
  EXPECT_FALSE(answers.pcp.answer.answered);
  EXPECT_EQ(answers.pcp.detail, "NAT-PMP only");
}

TEST(QueryRouter, PcpTakesOnlyTheGatewaysPortAsItsAnswer) {
  auto [server, gateway] = bindFreeGateway(kPcpServerPort);
  auto [elsewhere, otherHost] = bindFreeGateway(kPcpServerPort);
  auto otherPort = base::UdpSocket::bind({.address = gateway, .port = 0});
  ASSERT_TRUE(otherPort);
  auto answers =
      std::async(std::launch::async, [gateway] { return queryFor(gateway, seconds(2)); });

  Request request = receive(server);
  while (request.bytes.empty() || request.bytes[0] != 2) request = receive(server);
  // Two answers that would say "not connected", from the gateway's address
  // on another port and from another host's port 5351, come first; then the
  // gateway's own.
  const Bytes decoy = pcpAnswer(request.bytes, 7, 0);
  ASSERT_TRUE(otherPort->sendTo(request.source, decoy));
  ASSERT_TRUE(elsewhere.sendTo(request.source, decoy));
  ASSERT_TRUE(server.sendTo(request.source, pcpAnswer(request.bytes, 0, 0)));

  const RouterAnswers result = answers.get();
  EXPECT_TRUE(result.pcp.answer.answered);
  EXPECT_FALSE(result.pcp.answer.notConnected);
  EXPECT_EQ(result.pcp.detail, "SUCCESS");
}

TEST(QueryRouter, SilenceEndsAtTheDeadline) {
  // The PCP port is held and never answers; nothing else listens there.
  auto [silent, gateway] = bindFreeGateway(kPcpServerPort);
  const auto deadline = RouterClock::now() + milliseconds(500);
  const RouterAnswers answers = queryRouter(gateway, kLocal, deadline);
  const auto returned = RouterClock::now();
  EXPECT_GE(returned, deadline);
  EXPECT_LT(returned, deadline + kHangLimit);
  EXPECT_FALSE(answers.natPmp.answer.answered);
  EXPECT_FALSE(answers.pcp.answer.answered);
  EXPECT_EQ(answers.pcp.detail, "no answer");
  EXPECT_FALSE(answers.upnp.answer.answered);
}

// The MAP request's fields that the removal must repeat.
struct MapRequestSeen {
  Bytes nonce;
  uint16_t internalPort = 0;
  uint32_t lifetime = 0;
};

MapRequestSeen readMap(const Bytes& request) {
  EXPECT_EQ(request.size(), kPcpMapRequestSize);
  if (request.size() < kPcpMapRequestSize) return {};
  EXPECT_EQ(request[1], 1);    // MAP
  EXPECT_EQ(request[36], 17);  // UDP
  return {.nonce = Bytes(request.begin() + 24, request.begin() + 36),
          .internalPort = static_cast<uint16_t>((request[40] << 8) | request[41]),
          .lifetime = get32(request, 4)};
}

TEST(PcpMapping, IsMadeAndRemovedWithTheSameNonce) {
  auto [server, gateway] = bindFreeGateway(kPcpServerPort);
  const base::Ipv4Endpoint assigned{.address = {192, 0, 2, 7}, .port = 40999};
  auto mapping = std::async(std::launch::async, [gateway] {
    return mapUdpPort(Protocol::kPcp, gateway, kLocal, 40123, kMappingLeaseSeconds,
                      RouterClock::now() + seconds(10));
  });
  const Request map = receive(server);
  const MapRequestSeen made = readMap(map.bytes);
  EXPECT_EQ(made.internalPort, 40123);
  EXPECT_EQ(made.lifetime, kMappingLeaseSeconds);
  ASSERT_TRUE(server.sendTo(map.source, pcpAnswer(map.bytes, 0, 58, assigned)));

  std::future<Request> removal;
  {
    auto held = mapping.get();
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->protocol(), Protocol::kPcp);
    EXPECT_EQ(held->external(), assigned);
    EXPECT_EQ(held->leaseSeconds(), 58u);
    // The destructor waits for the removal's answer, so the fake answers it
    // from a thread of its own.
    removal = std::async(std::launch::async, [&server] {
      const Request request = receive(server);
      EXPECT_TRUE(
          server.sendTo(request.source, pcpAnswer(request.bytes, 0, 0, base::Ipv4Endpoint{})));
      return request;
    });
  }
  const MapRequestSeen removed = readMap(removal.get().bytes);
  EXPECT_EQ(removed.nonce, made.nonce);
  EXPECT_EQ(removed.internalPort, 40123);
  EXPECT_EQ(removed.lifetime, 0u);
}

TEST(PcpMapping, ARefusalIsTheRoutersReason) {
  const FakePortMappingServer server(
      std::nullopt, [](const Bytes& request) { return pcpAnswer(request, 8, 30); });
  const auto mapping = mapUdpPort(Protocol::kPcp, server.address(), kLocal, 40123,
                                  kMappingLeaseSeconds, RouterClock::now() + seconds(10));
  ASSERT_FALSE(mapping);
  EXPECT_EQ(mapping.error().message(), "PCP mapping: NO_RESOURCES");
}

TEST(NatPmpMapping, IsMadeAndRemovedByItsInternalPort) {
  auto [server, gateway] = bindFreeGateway(kPcpServerPort);
  auto mapping = std::async(std::launch::async, [gateway] {
    return mapUdpPort(Protocol::kNatPmp, gateway, kLocal, 40123, kMappingLeaseSeconds,
                      RouterClock::now() + seconds(10));
  });
  Request request = receive(server);
  ASSERT_EQ(request.bytes, (Bytes{0, 0}));
  ASSERT_TRUE(server.sendTo(request.source, natPmpAddressAnswer(0, {192, 0, 2, 7})));
  request = receive(server);
  // Version 0, UDP, the internal port suggested as the external one, 60 s.
  ASSERT_EQ(request.bytes, (Bytes{0, 1, 0, 0, 0x9c, 0xbb, 0x9c, 0xbb, 0, 0, 0, 60}));
  Bytes answer{0, 129, 0, 0, 0, 0, 3, 232, 0x9c, 0xbb, 0xa0, 0x27, 0, 0, 0, 55};
  ASSERT_TRUE(server.sendTo(request.source, answer));

  auto held = mapping.get();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->external(), (base::Ipv4Endpoint{.address = {192, 0, 2, 7}, .port = 0xa027}));
  EXPECT_EQ(held->leaseSeconds(), 55u);
  auto removal = std::async(std::launch::async, [&server, &answer] {
    const Request got = receive(server);
    Bytes removed = answer;
    put16(removed, 10, 0);
    put32(removed, 12, 0);
    EXPECT_TRUE(server.sendTo(got.source, removed));
    return got.bytes;
  });
  EXPECT_TRUE(held->remove(RouterClock::now() + seconds(10)));
  EXPECT_EQ(removal.get(), (Bytes{0, 1, 0, 0, 0x9c, 0xbb, 0, 0, 0, 0, 0, 0}));
}

// A child process that holds a PCP mapping is ended by SIGTERM, or by Ctrl-C's
// SIGINT: the handler sends the removal, and the child still dies of that
// signal.
TEST(RemovalOnSignal, SigtermOrSigintRemovesTheMappingAndStillEndsTheProcess) {
  for (const int ending : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(ending);
    auto [server, gateway] = bindFreeGateway(kPcpServerPort);
    std::array<int, 2> ready{};
    ASSERT_EQ(::pipe(ready.data()), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto mapping = mapUdpPort(Protocol::kPcp, gateway, kLocal, 40321, kMappingLeaseSeconds,
                                RouterClock::now() + seconds(10));
      if (!mapping) ::_exit(3);
      const char byte = 'm';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      while (true) ::pause();
    }
    ::close(ready[1]);
    const Request map = receive(server);
    const MapRequestSeen made = readMap(map.bytes);
    ASSERT_TRUE(server.sendTo(
        map.source, pcpAnswer(map.bytes, 0, 60, base::Ipv4Endpoint{{192, 0, 2, 7}, 40321})));
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, ending), 0);

    const Request removal = receive(server);
    const MapRequestSeen removed = readMap(removal.bytes);
    EXPECT_EQ(removed.nonce, made.nonce);
    EXPECT_EQ(removed.internalPort, 40321);
    EXPECT_EQ(removed.lifetime, 0u);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), ending);
  }
}

// Without a mapping the program has no handler: SIGTERM is as it was.
TEST(RemovalOnSignal, TheHandlerLeavesWithTheMapping) {
  auto [server, gateway] = bindFreeGateway(kPcpServerPort);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  auto mapping = std::async(std::launch::async, [gateway] {
    return mapUdpPort(Protocol::kPcp, gateway, kLocal, 40124, kMappingLeaseSeconds,
                      RouterClock::now() + seconds(10));
  });
  const Request map = receive(server);
  ASSERT_TRUE(server.sendTo(
      map.source, pcpAnswer(map.bytes, 0, 60, base::Ipv4Endpoint{{192, 0, 2, 7}, 40124})));
  auto held = mapping.get();
  ASSERT_TRUE(held) << held.error().message();
  struct sigaction during {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &during), 0);
  EXPECT_NE(during.sa_handler, before.sa_handler);
  // A second mapping while one is held is refused: the slot holds one.
  const auto second = mapUdpPort(Protocol::kPcp, gateway, kLocal, 40125, kMappingLeaseSeconds,
                                 RouterClock::now() + milliseconds(100));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a router mapping is held already");
  // The removal's answer does not come; the removal ends at its deadline.
  EXPECT_FALSE(held->remove(RouterClock::now() + milliseconds(300)));
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace diag
