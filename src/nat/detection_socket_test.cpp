// The refresher that keeps a detection's mapping alive while it waits, and
// the plain waits before it, against a scripted STUN server on loopback.
#include "nat/detection_socket.h"

#include <array>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "nat/binding.h"
#include "testing/fake_stun_server.h"

namespace nat {
namespace {

using base::Ipv4Endpoint;
using base::UdpSocket;
using testsupport::FakeStunServer;
using testsupport::From;
using testsupport::seenFromLoopback;
using testsupport::stunAnswer;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A refresher whose first refresh is due at once and the next one an hour
// later, so that what is checked does not depend on the clock.
MappingRefresher refresherWithFirstRefreshDue(PlainDetectionSocket& socket,
                                              const FakeStunServer& server,
                                              const Ipv4Endpoint& mapped) {
  return MappingRefresher(socket, {.server = server.endpoint(),
                                   .mapped = mapped,
                                   .interval = std::chrono::hours(1),
                                   .settle = 2000ms,
                                   .lastSent = UdpSocket::Clock::now() - std::chrono::hours(1)});
}

Bytes receivedBytes(const std::array<uint8_t, 1024>& buffer, const UdpSocket::Received& received) {
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received.size));
}

TEST(MappingRefresherTest, TakesItsOwnAnswersAndHandsEverythingElseOn) {
  // After the answer to the refresh, three datagrams that are not its answer:
  // another transaction's answer and a probe-like datagram from the server,
  // and the right answer from another port of the server.
  const Bytes marker(20, 0x5a);
  auto server = FakeStunServer::start(
      [&marker](FakeStunServer& s, int, const Bytes& request, const Ipv4Endpoint& client) {
        Bytes otherTransaction = stunAnswer(request, client);
        otherTransaction[19] ^= 0xFF;
        s.send(From::kServer, client, stunAnswer(request, client));
        s.send(From::kServer, client, otherTransaction);
        s.send(From::kServer, client, marker);
        s.send(From::kOtherPort, client, stunAnswer(request, client));
      });
  ASSERT_NE(server, nullptr);
  UdpSocket client = testsupport::openStunClient();
  PlainDetectionSocket plain(client);
  MappingRefresher socket = refresherWithFirstRefreshDue(plain, *server, seenFromLoopback(client));

  const auto deadline = UdpSocket::Clock::now() + 5s;
  std::array<uint8_t, 1024> buffer{};
  std::vector<Bytes> handedOn;
  for (int i = 0; i < 3; ++i) {
    auto received = socket.receiveUntil(buffer, deadline);
    ASSERT_TRUE(received.has_value()) << received.error().message();
    handedOn.push_back(receivedBytes(buffer, *received));
  }
  server->stop();
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(handedOn[1], marker);
  // Neither STUN datagram handed on is the refresh's own answer.
  const Bytes own = stunAnswer(requests[0], seenFromLoopback(client));
  EXPECT_NE(handedOn[0], own);
  EXPECT_EQ(handedOn[2], own);  // from the other port
  EXPECT_FALSE(socket.mappingChanged().has_value());

  // The next refresh is an hour away: the caller's deadline ends the wait.
  auto timedOut = socket.receiveUntil(buffer, UdpSocket::Clock::now() + 50ms);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(base::isTimeout(timedOut.error()));
  EXPECT_EQ(server->requests().size(), 1U);
}

// A refresh answer that reports another endpoint, read while binding 3 waits
// for its own server, ends that binding at once: no further attempt is made.
TEST(MappingRefresherTest, AnotherEndpointEndsTheWaitingBinding) {
  UdpSocket client = testsupport::openStunClient();
  const Ipv4Endpoint mapped = seenFromLoopback(client);
  Ipv4Endpoint moved = mapped;
  moved.port = static_cast<uint16_t>(mapped.port == 65535 ? 1024 : mapped.port + 1);
  auto serverA = FakeStunServer::start(
      [&moved](FakeStunServer& s, int, const Bytes& request, const Ipv4Endpoint& from) {
        s.send(From::kServer, from, stunAnswer(request, moved));
      });
  auto serverB =
      FakeStunServer::start([](FakeStunServer&, int, const Bytes&, const Ipv4Endpoint&) {});
  ASSERT_NE(serverA, nullptr);
  ASSERT_NE(serverB, nullptr);
  PlainDetectionSocket plain(client);
  MappingRefresher socket = refresherWithFirstRefreshDue(plain, *serverA, mapped);

  auto bound = stunBinding(socket, serverB->endpoint(), BindingTiming{2000ms});
  ASSERT_FALSE(bound.has_value());
  const auto* changed = bound.error().find<MappingChanged>();
  ASSERT_NE(changed, nullptr) << bound.error().message();
  EXPECT_EQ(changed->before, mapped);
  EXPECT_EQ(changed->after, moved);
  EXPECT_EQ(bound.error().message(), mapped.toString() + " → " + moved.toString());
  ASSERT_TRUE(socket.mappingChanged().has_value());
  EXPECT_EQ(socket.mappingChanged()->message(), bound.error().message());
  // The attempt that the change cut short is no round trip of the path.
  EXPECT_EQ(plain.lossSoFar(UdpSocket::Clock::now()), LossTally{});
  serverB->stop();
  EXPECT_EQ(serverB->requests().size(), 1U);
}

// The pause between probe attempts refreshes too, but reads nothing: what
// arrives meanwhile waits for the next listening window.
TEST(MappingRefresherTest, SleepingRefreshesAndLeavesDatagramsQueued) {
  auto server = FakeStunServer::start(
      [](FakeStunServer& s, int, const Bytes& request, const Ipv4Endpoint& client) {
        s.send(From::kServer, client, stunAnswer(request, client));
      });
  ASSERT_NE(server, nullptr);
  UdpSocket client = testsupport::openStunClient();
  PlainDetectionSocket plain(client);
  MappingRefresher socket = refresherWithFirstRefreshDue(plain, *server, seenFromLoopback(client));

  socket.sleepUntil(UdpSocket::Clock::now() + 10ms);
  std::array<uint8_t, 1024> buffer{};
  auto queued = client.receiveFrom(buffer, UdpSocket::Clock::now() + 5s);
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  server->stop();
  ASSERT_EQ(server->requests().size(), 1U);
  EXPECT_EQ(receivedBytes(buffer, *queued),
            stunAnswer(server->requests()[0], seenFromLoopback(client)));
}

}  // namespace
}  // namespace nat
