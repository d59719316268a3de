// The binding's attempts on a clock of the test's own, and the loop that makes
// them on a real socket.
#include "nat/binding.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_stun_server.h"
#include "testing/stun_messages.h"

namespace nat {
namespace {

using base::Ipv4Endpoint;
using base::UdpSocket;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using namespace testsupport::stun_messages;

const Ipv4Endpoint kServer{{192, 0, 2, 10}, 3478};

// What reaches the binding at a moment of a script.
enum class Arrives {
  kAnswer,       // the server's answer to the request
  kOtherPort,    // the same answer from another port of the server
  kOtherId,      // an answer to another transaction
  kErrorAnswer,  // an error response with the request's ID
  kReadFailure,  // a receive that fails before the deadline
};

struct Event {
  int atMs;
  Arrives what;
};

struct BindingRun {
  std::vector<int> sentAtMs;
  std::optional<Ipv4Endpoint> mapped;
  LossTally roundTrips;
  int endedAtMs = 0;
};

// Drives the attempts as the loop does, on a clock that jumps to the next
// event or to the deadline, whichever comes first.
BindingRun drive(const std::vector<Event>& script) {
  using Clock = BindingAttempts::Clock;
  const Clock::time_point t0{};
  auto ms = [&](Clock::time_point t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
  };
  BindingAttempts binding(kServer, kId, BindingTiming{2000ms});
  const Bytes answer = message({xorMapped(kMapped)});
  BindingRun run;
  Clock::time_point now = t0;
  size_t next = 0;
  for (;;) {
    const BindingAttempts::Next wanted = binding.next(now);
    if (wanted.action == BindingAttempts::Action::kDone) break;
    if (wanted.action == BindingAttempts::Action::kSend) {
      run.sentAtMs.push_back(ms(now));
      binding.sent(now);
      continue;
    }
    if (next == script.size() ||
        t0 + std::chrono::milliseconds(script[next].atMs) >= wanted.until) {
      now = wanted.until;
      continue;
    }
    const Event& event = script[next++];
    now = t0 + std::chrono::milliseconds(event.atMs);
    switch (event.what) {
      case Arrives::kAnswer:
        binding.received(answer, kServer);
        break;
      case Arrives::kOtherPort:
        binding.received(answer, {kServer.address, 3479});
        break;
      case Arrives::kOtherId:
        binding.received(withIdByte(answer, 0, 0xFF), kServer);
        break;
      case Arrives::kErrorAnswer:
        binding.received(message({xorMapped(kDecoy)}, 0x0111), kServer);
        break;
      case Arrives::kReadFailure:
        binding.readFailed();
        break;
    }
  }
  run.mapped = binding.mapped();
  run.roundTrips = binding.roundTrips();
  run.endedAtMs = ms(now);
  return run;
}

TEST(BindingAttemptsTest, ThreeAttemptsOfTwoSecondsWithOneRequest) {
  const struct {
    const char* what;
    std::vector<Event> script;
    std::vector<int> sentAtMs;
    bool answered;
    LossTally roundTrips;
    int endedAtMs;
  } rows[] = {
      {"answered at once", {{5, Arrives::kAnswer}}, {0}, true, {.answered = 1}, 5},
      // Every attempt carries the same ID: a late answer to the first counts.
      {"answered during the second attempt",
       {{2500, Arrives::kAnswer}},
       {0, 2000},
       true,
       {.answered = 1, .lost = 1},
       2500},
      {"answered during the third attempt",
       {{5999, Arrives::kAnswer}},
       {0, 2000, 4000},
       true,
       {.answered = 1, .lost = 2},
       5999},
      {"never answered", {}, {0, 2000, 4000}, false, {.lost = 3}, 6000},
      // Datagrams that are not the answer neither end an attempt nor extend it.
      {"only what is not the answer",
       {{10, Arrives::kOtherPort}, {1999, Arrives::kOtherId}, {2100, Arrives::kErrorAnswer}},
       {0, 2000, 4000},
       false,
       {.lost = 3},
       6000},
      {"the answer after what is not",
       {{10, Arrives::kOtherPort}, {20, Arrives::kErrorAnswer}, {30, Arrives::kAnswer}},
       {0},
       true,
       {.answered = 1},
       30},
      // A failed read ends its attempt at once, and the next one begins.
      {"a read that fails, then the answer",
       {{100, Arrives::kReadFailure}, {150, Arrives::kAnswer}},
       {0, 100},
       true,
       {.answered = 1, .lost = 1},
       150},
      {"three reads that fail",
       {{1, Arrives::kReadFailure}, {2, Arrives::kReadFailure}, {3, Arrives::kReadFailure}},
       {0, 1, 2},
       false,
       {.lost = 3},
       3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const BindingRun run = drive(row.script);
    EXPECT_EQ(run.sentAtMs, row.sentAtMs);
    EXPECT_EQ(run.mapped, row.answered ? std::optional(kMapped) : std::nullopt);
    EXPECT_EQ(run.roundTrips, row.roundTrips);
    EXPECT_EQ(run.endedAtMs, row.endedAtMs);
  }
}

// The loop around the attempts, against a scripted responder on loopback.

using testsupport::FakeStunServer;
using testsupport::From;
using testsupport::seenFromLoopback;

// A response to `request` as a correct server gives it.
Bytes answer(const Bytes& request, const Ipv4Endpoint& client) {
  return testsupport::stunAnswer(request, client);
}

UdpSocket openClient() { return testsupport::openStunClient(); }

base::Expected<Ipv4Endpoint> askServer(UdpSocket& client, const FakeStunServer& server,
                                       std::chrono::milliseconds attemptTimeout = 2000ms,
                                       LossTally* attempts = nullptr) {
  PlainDetectionSocket socket(client);
  auto mapped = stunBinding(socket, server.endpoint(), BindingTiming{attemptTimeout});
  if (attempts != nullptr) *attempts = socket.lossSoFar(UdpSocket::Clock::now());
  return mapped;
}

TEST(StunBindingTest, ReturnsTheAnsweredEndpointWithAFreshIdEachCall) {
  auto server = FakeStunServer::start(
      [](FakeStunServer& s, int, const Bytes& request, const Ipv4Endpoint& client) {
        s.send(From::kServer, client, answer(request, client));
      });
  ASSERT_NE(server, nullptr);
  UdpSocket client = openClient();

  auto first = askServer(client, *server);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, seenFromLoopback(client));
  auto second = askServer(client, *server);
  ASSERT_TRUE(second.has_value()) << second.error().message();

  server->stop();
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2U);
  const Bytes header{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (const Bytes& request : requests) {
    ASSERT_EQ(request.size(), 20U);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), header);
  }
  // Each call draws its own transaction ID.
  EXPECT_NE(requests[0], requests[1]);
}

TEST(StunBindingTest, GivesUpAfterThreeSilentAttempts) {
  auto server =
      FakeStunServer::start([](FakeStunServer&, int, const Bytes&, const Ipv4Endpoint&) {});
  ASSERT_NE(server, nullptr);
  UdpSocket client = openClient();

  LossTally attempts;
  auto mapped = askServer(client, *server, 300ms, &attempts);
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error().message(), "STUN 服务器无响应或响应无效");
  EXPECT_NE(mapped.error().find<NoBindingAnswer>(), nullptr);
  EXPECT_EQ(attempts, (LossTally{.answered = 0, .lost = 3}));
  server->stop();
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3U);
  for (const Bytes& request : requests) EXPECT_EQ(request, requests[0]);
}

// One answer datagram as a test row: where it comes from and how it is built
// from the request and the client's endpoint.
struct ReplyCase {
  const char* label;
  From from;
  std::function<Bytes(const Bytes& request, const Ipv4Endpoint& client)> build;
};

Bytes idOf(const Bytes& request) { return Bytes(request.begin() + 8, request.begin() + 20); }

TEST(StunBindingTest, IgnoresDatagramsItCannotTrustAndKeepsWaiting) {
  // Each reply names a decoy endpoint. The server sends it first and then a
  // correct answer; the binding must return the correct one from its first
  // attempt, showing that the reply was ignored without ending the attempt.
  const ReplyCase cases[] = {
      // A valid answer from another port of the server's address.
      {"other port", From::kOtherPort,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({xorMapped(kDecoy)}, 0x0101, idOf(r));
       }},
      // A valid answer from another address on the server's port.
      {"other host", From::kOtherHost,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({xorMapped(kDecoy)}, 0x0101, idOf(r));
       }},
      {"truncated", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return truncated(message({xorMapped(kDecoy)}, 0x0101, idOf(r)), 19);
       }},
      {"error response type", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({xorMapped(kDecoy)}, 0x0111, idOf(r));
       }},
      {"wrong transaction id", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return withIdByte(message({xorMapped(kDecoy)}, 0x0101, idOf(r)), 5,
                           static_cast<uint8_t>(r[8 + 5] ^ 0x01));
       }},
      {"ipv6 family only", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({xorMapped(kDecoy, 0x02)}, 0x0101, idOf(r));
       }},
      {"attribute past the end", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return withLengthField(message({mapped(kDecoy), xorMapped(kDecoy)}, 0x0101, idOf(r)),
                                12 + 8);
       }},
      // Longer than the 1024-byte buffer, with a length that only fits uncut.
      {"cut at 1024 bytes", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint&) {
         return message({attribute(0x8022, Bytes(1000, 'x')), xorMapped(kDecoy)}, 0x0101, idOf(r));
       }},
  };
  for (const ReplyCase& c : cases) {
    auto server = FakeStunServer::start(
        [&c](FakeStunServer& s, int, const Bytes& request, const Ipv4Endpoint& client) {
          s.send(c.from, client, c.build(request, client));
          s.send(From::kServer, client, answer(request, client));
        });
    ASSERT_NE(server, nullptr);
    UdpSocket client = openClient();

    auto mapped = askServer(client, *server);
    ASSERT_TRUE(mapped.has_value()) << c.label << ": " << mapped.error().message();
    EXPECT_EQ(*mapped, seenFromLoopback(client)) << c.label;
    server->stop();
    EXPECT_EQ(server->requests().size(), 1U) << c.label;
  }
}

TEST(StunBindingTest, AcceptsEveryWellFormedAnswerShape) {
  const ReplyCase cases[] = {
      {"mapped only", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) { return message({mapped(c)}, 0x0101, idOf(r)); }},
      // XOR-MAPPED-ADDRESS wins in either order.
      {"mapped decoy then xor", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) {
         return message({mapped(kDecoy), xorMapped(c)}, 0x0101, idOf(r));
       }},
      {"xor then mapped decoy", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) {
         return message({xorMapped(c), mapped(kDecoy)}, 0x0101, idOf(r));
       }},
      // Odd value lengths with their padding before the address.
      {"odd lengths first", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) {
         return message({software("a"), software("abcde"), software("abcdefg"), xorMapped(c)},
                        0x0101, idOf(r));
       }},
      // Longer than 1024 bytes, but 20 + L fits exactly into what is kept.
      {"1100 bytes, 1024 declared", From::kServer,
       [](const Bytes& r, const Ipv4Endpoint& c) {
         const Bytes filler = attribute(0x8022, Bytes(1004 - 12 - 4, 'x'));
         return concat(message({xorMapped(c), filler}, 0x0101, idOf(r)), Bytes(76, 0xAA));
       }},
  };
  for (const ReplyCase& c : cases) {
    auto server = FakeStunServer::start(
        [&c](FakeStunServer& s, int, const Bytes& request, const Ipv4Endpoint& client) {
          s.send(c.from, client, c.build(request, client));
        });
    ASSERT_NE(server, nullptr);
    UdpSocket client = openClient();

    auto mapped = askServer(client, *server);
    ASSERT_TRUE(mapped.has_value()) << c.label << ": " << mapped.error().message();
    EXPECT_EQ(*mapped, seenFromLoopback(client)) << c.label;
  }
}

TEST(StunBindingTest, EndsAtOnceWithTheSendError) {
  // The kernel refuses to send to port 0, so the first send fails.
  UdpSocket client = openClient();
  PlainDetectionSocket socket(client);
  auto mapped = stunBinding(socket, {{127, 0, 0, 1}, 0});
  ASSERT_FALSE(mapped.has_value());
  auto direct = client.sendTo({{127, 0, 0, 1}, 0}, buildBindingRequest(kId));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(mapped.error().message(), direct.error().message());
  EXPECT_EQ(mapped.error().code(), std::errc::invalid_argument);
  EXPECT_EQ(socket.lossSoFar(UdpSocket::Clock::now()), LossTally{});
}

}  // namespace
}  // namespace nat
