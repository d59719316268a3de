// The refresher that keeps a detection's mapping alive while it waits, and
// the plain waits before it, against a scripted STUN server on loopback.
#include "nat/detection_socket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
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

// Every refresh is a round trip of the path: answered when its answer has
// been read, lost when none has, and counted only once it is older than the
// settle time, so that a quick answer is never counted before a lost request
// can be. Copies of an answer count once. The server answers every second
// request, twice.
TEST(MappingRefresherTest, CountsEachRefreshOnceItsOutcomeIsKnown) {
  std::atomic<int> answeredByServer{0};
  auto server =
      FakeStunServer::start([&answeredByServer](FakeStunServer& s, int number, const Bytes& request,
                                                const Ipv4Endpoint& client) {
        if (number % 2 == 1) return;
        s.send(From::kServer, client, stunAnswer(request, client));
        s.send(From::kServer, client, stunAnswer(request, client));
        ++answeredByServer;
      });
  ASSERT_NE(server, nullptr);
  UdpSocket client = testsupport::openStunClient();
  const auto start = UdpSocket::Clock::now();
  PlainDetectionSocket plain(client);
  MappingRefresher socket(plain, {.server = server->endpoint(),
                                  .mapped = seenFromLoopback(client),
                                  .interval = 1ms,
                                  .settle = 1h,
                                  .lastSent = start});

  // A few dozen refreshes, however many the clock allows, all sent before
  // `end`; the server has taken and answered every one when it stops.
  const auto end = start + 50ms;
  socket.sleepUntil(end);
  server->stop();
  const int sent = static_cast<int>(server->requests().size());
  ASSERT_GE(sent, 2);

  // Reads until every answer has been taken; no receive hands anything on,
  // each ends at its deadline. Refreshes sent meanwhile go to the stopped
  // server and are left out of the count below, which takes those sent
  // before `end` only.
  std::array<uint8_t, 1024> buffer{};
  const auto giveUp = UdpSocket::Clock::now() + 30s;
  // Settled once three of the slowest round trips have passed, at least
  // half a second (an hour before any answer).
  auto settledEnd = [&] { return end + socket.settlingTime(); };
  while (socket.lossSoFar(settledEnd()).answered < answeredByServer &&
         UdpSocket::Clock::now() < giveUp) {
    EXPECT_FALSE(socket.receiveUntil(buffer, UdpSocket::Clock::now() + 20ms).has_value())
        << "an answer was handed on";
  }

  EXPECT_GE(socket.settlingTime(), 500ms);
  EXPECT_EQ(socket.lossSoFar(end), LossTally{});
  EXPECT_EQ(socket.lossSoFar(settledEnd()),
            (LossTally{.answered = answeredByServer, .lost = sent - answeredByServer}));
  EXPECT_EQ(answeredByServer, sent / 2);
}

// The outage rule on refreshes written by hand: one every 50 ms from t0,
// "a" answered and "-" not, "." none sent at that tick.
TEST(OutageRuleTest, AnOutageIsARunOfUnansweredRefreshesOrAStretchWithoutAny) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const Clock::time_point t0{};
  const milliseconds interval(50);
  auto at = [&](int tick) { return t0 + tick * interval; };
  const struct {
    const char* what;
    const char* refreshes;
    int from, to;  // in ticks
    bool out;
  } rows[] = {
      {"all answered", "aaaaaaaaaaaaaaaaaaaa", 2, 18, false},
      {"four lost in a row: independent loss", "aaaaa----aaaaaaaaaaa", 2, 18, false},
      {"five lost in a row", "aaaaa-----aaaaaaaaaa", 2, 18, true},
      {"five lost, apart", "aa--a--aa-aa-aaaaaaa", 2, 18, false},
      {"a run over before the window", "-----aaaaaaaaaaaaaaa", 6, 18, false},
      // Its last refresh may have lost its answer after `from`.
      {"a run that ends one interval before it", "-----aaaaaaaaaaaaaaa", 5, 18, true},
      {"a run that began before it", "aa------aaaaaaaaaaaa", 5, 18, true},
      {"a run after it", "aaaaaaaaaaaaaa------", 2, 12, false},
      {"a stretch of five ticks without a refresh", "aaaaa.....aaaaaaaaaa", 2, 18, true},
      {"of four", "aaaaa....aaaaaaaaaaa", 2, 18, false},
      {"refreshes that end before the window does", "aaaaaaaaaa", 2, 18, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<RefreshOutcome> refreshes;
    for (int tick = 0; row.refreshes[tick] != '\0'; ++tick) {
      if (row.refreshes[tick] == '.') continue;
      refreshes.push_back({at(tick), row.refreshes[tick] == 'a'});
    }
    EXPECT_EQ(outageAmong(refreshes, interval, 5, at(row.from), at(row.to), at(19)), row.out);
  }
  // Refreshes not yet judged are no evidence.
  std::vector<RefreshOutcome> answered(20);
  for (int tick = 0; tick < 20; ++tick) answered[static_cast<size_t>(tick)] = {at(tick), true};
  EXPECT_FALSE(outageAmong(answered, interval, 5, at(2), at(18), at(19)));
  EXPECT_TRUE(outageAmong(answered, interval, 5, at(2), at(18), at(12)));
}

// The run that counts as an outage grows with the loss that independent
// chance makes runs of, up to what half a second of outage always makes.
TEST(OutageRuleTest, TheOutageRunGrowsWithThePathsLoss) {
  const struct {
    const char* what = "";
    LossTally loss;
    int run = 0;
  } rows[] = {
      {"nothing counted", {}, 5},
      {"nothing lost", {.answered = 300, .lost = 0}, 5},
      {"1 %", {.answered = 297, .lost = 3}, 5},
      {"2 %, as 1 % each way loses", {.answered = 294, .lost = 6}, 5},
      {"5 %", {.answered = 285, .lost = 15}, 7},
      {"10 %", {.answered = 270, .lost = 30}, 8},
      {"19 %, as 10 % each way loses", {.answered = 243, .lost = 57}, 9},
      {"36 %, as 20 % each way loses", {.answered = 192, .lost = 108}, 9},
      {"everything", {.answered = 0, .lost = 300}, 9},
      // One early loss among a few round trips is no high rate yet.
      {"one of the bindings' three", {.answered = 2, .lost = 1}, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(outageRunLength(row.loss), row.run);
  }
}

// What the rule counts: every round trip but those of an outage.
TEST(OutageRuleTest, TheTallyLeavesOutTheRunsOfAnOutage) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  const struct {
    const char* refreshes = "";
    LossTally tally;
  } rows[] = {
      {"aaaaaaaaaa", {.answered = 10, .lost = 0}},
      {"aa-a--a---", {.answered = 4, .lost = 6}},
      {"aa----a--a", {.answered = 4, .lost = 6}},
      {"aa-----aaa", {.answered = 5, .lost = 0}},
      {"-a--------", {.answered = 1, .lost = 1}},
      // A short run at the end may still become an outage: lost for now.
      {"aaaaaaa---", {.answered = 7, .lost = 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.refreshes);
    std::vector<RefreshOutcome> refreshes(std::strlen(row.refreshes));
    for (size_t tick = 0; tick < refreshes.size(); ++tick) {
      refreshes[tick] = {t0 + static_cast<int>(tick) * std::chrono::milliseconds(50),
                         row.refreshes[tick] == 'a'};
    }
    EXPECT_EQ(tallyOutsideOutages(refreshes, 5, t0 + std::chrono::seconds(1)), row.tally);
  }
  // Only what was sent by the cut.
  const std::vector<RefreshOutcome> some = {{t0, true}, {t0 + std::chrono::seconds(2), false}};
  EXPECT_EQ(tallyOutsideOutages(some, 5, t0 + std::chrono::seconds(1)),
            (LossTally{.answered = 1, .lost = 0}));
}

}  // namespace
}  // namespace nat
