// The refreshes' rules on a clock of the test's own: when they fall due, which
// answers are theirs, and what they tell of the path.
#include "nat/refreshes.h"

#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_stun_server.h"

namespace nat {
namespace {

using base::Ipv4Endpoint;
using Bytes = std::vector<uint8_t>;
using Clock = Refreshes::Clock;
using namespace std::chrono_literals;

const Ipv4Endpoint kServer{{192, 0, 2, 10}, 3478};
const Ipv4Endpoint kMapped{{203, 0, 113, 7}, 40000};
const Ipv4Endpoint kMoved{{203, 0, 113, 7}, 50000};
const Clock::time_point t0{};

TransactionId idNumber(int n) {
  TransactionId id{};
  id[0] = static_cast<uint8_t>(n);
  id[1] = static_cast<uint8_t>(n >> 8);
  return id;
}

Bytes answerTo(const TransactionId& id, const Ipv4Endpoint& mapped) {
  const auto request = buildBindingRequest(id);
  return testsupport::stunAnswer(Bytes(request.begin(), request.end()), mapped);
}

Refreshes::Settings settings(std::chrono::milliseconds interval, std::chrono::milliseconds settle) {
  return {
      .server = kServer, .mapped = kMapped, .interval = interval, .settle = settle, .lastSent = t0};
}

// Sends a refresh at each tick of `pattern` ("a" answered `roundTrip` later,
// "s" 400 ms later, "-" never), the first at t0 + interval; returns when the
// last was sent.
Clock::time_point sendPattern(Refreshes& refreshes, const char* pattern,
                              Clock::duration roundTrip) {
  Clock::time_point now = t0;
  for (int i = 0; pattern[i] != '\0'; ++i) {
    now = refreshes.nextDue();
    EXPECT_TRUE(refreshes.takeDue(now));
    refreshes.sent(idNumber(i), now);
    if (pattern[i] != '-') {
      const Clock::duration took = pattern[i] == 's' ? 400ms : roundTrip;
      EXPECT_TRUE(refreshes.claim(answerTo(idNumber(i), kMapped), kServer, now + took));
    }
  }
  return now;
}

TEST(RefreshesTest, EachFallsDueAnIntervalAfterTheLastOneTaken) {
  Refreshes refreshes(settings(50ms, 2000ms));
  EXPECT_EQ(refreshes.nextDue(), t0 + 50ms);
  EXPECT_FALSE(refreshes.takeDue(t0 + 49ms));
  EXPECT_TRUE(refreshes.takeDue(t0 + 50ms));
  EXPECT_FALSE(refreshes.takeDue(t0 + 60ms));
  // A late wake-up takes one refresh, not the ones it missed.
  EXPECT_TRUE(refreshes.takeDue(t0 + 420ms));
  EXPECT_FALSE(refreshes.takeDue(t0 + 420ms));
  EXPECT_EQ(refreshes.nextDue(), t0 + 470ms);
}

// One refresh sent at t0 + 50 ms, then one datagram read 10 ms later.
TEST(RefreshesTest, ClaimsOnlyAnswersToItsOwnRequests) {
  const TransactionId id = idNumber(7);
  const struct {
    const char* what;
    Bytes datagram;
    Ipv4Endpoint source;
    bool claimed;
    bool answered;
  } rows[] = {
      {.what = "its answer",
       .datagram = answerTo(id, kMapped),
       .source = kServer,
       .claimed = true,
       .answered = true},
      {.what = "from another port of the server",
       .datagram = answerTo(id, kMapped),
       .source = {kServer.address, 3479},
       .claimed = false,
       .answered = false},
      {.what = "an answer to another transaction",
       .datagram = answerTo(idNumber(8), kMapped),
       .source = kServer,
       .claimed = false,
       .answered = false},
      {.what = "shorter than a header",
       .datagram =
           [&] {
             Bytes bytes = answerTo(id, kMapped);
             bytes.resize(kStunHeaderSize - 1);
             return bytes;
           }(),
       .source = kServer,
       .claimed = false,
       .answered = false},
      // Nobody else's either: dropped like any unusable answer.
      {.what = "its ID on an error response",
       .datagram =
           [&] {
             Bytes bytes = answerTo(id, kMapped);
             bytes[1] = 0x11;
             return bytes;
           }(),
       .source = kServer,
       .claimed = true,
       .answered = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Refreshes refreshes(settings(50ms, 2000ms));
    ASSERT_TRUE(refreshes.takeDue(t0 + 50ms));
    refreshes.sent(id, t0 + 50ms);
    EXPECT_EQ(refreshes.claim(row.datagram, row.source, t0 + 60ms), row.claimed);
    EXPECT_EQ(refreshes.lossSoFar(t0 + 10s),
              (LossTally{.answered = row.answered ? 1 : 0, .lost = row.answered ? 0 : 1}));
    EXPECT_FALSE(refreshes.changed());
  }
}

TEST(RefreshesTest, ACopyCountsOnceAndAnotherEndpointIsAChangedMapping) {
  Refreshes refreshes(settings(50ms, 2000ms));
  ASSERT_TRUE(refreshes.takeDue(t0 + 50ms));
  refreshes.sent(idNumber(1), t0 + 50ms);
  EXPECT_TRUE(refreshes.claim(answerTo(idNumber(1), kMapped), kServer, t0 + 60ms));
  // The copy neither counts again nor makes the round trip look slower.
  EXPECT_TRUE(refreshes.claim(answerTo(idNumber(1), kMapped), kServer, t0 + 1000ms));
  EXPECT_EQ(refreshes.lossSoFar(t0 + 10s), (LossTally{.answered = 1}));
  EXPECT_EQ(refreshes.settlingTime(), 500ms);
  EXPECT_FALSE(refreshes.mappingChanged().has_value());

  ASSERT_TRUE(refreshes.takeDue(t0 + 100ms));
  refreshes.sent(idNumber(2), t0 + 100ms);
  EXPECT_TRUE(refreshes.claim(answerTo(idNumber(2), kMoved), kServer, t0 + 110ms));
  ASSERT_TRUE(refreshes.changed());
  const auto changed = refreshes.mappingChanged();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->message(), "203.0.113.7:40000 → 203.0.113.7:50000");
  const auto* detail = changed->find<MappingChanged>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->before, kMapped);
  EXPECT_EQ(detail->after, kMoved);
}

// Every refresh is a round trip, counted only once it is older than the
// settling time, so that a quick answer is never counted before a lost
// request can be. One refresh a millisecond, every second one answered a
// millisecond later.
TEST(RefreshesTest, CountsEachRefreshOnceItsOutcomeIsKnown) {
  Refreshes refreshes(settings(1ms, 3600s));
  EXPECT_EQ(refreshes.settlingTime(), 3600s);
  const Clock::time_point end =
      sendPattern(refreshes, "a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-a-", 1ms);
  // Three of the slowest round trips, but no less than half a second.
  EXPECT_EQ(refreshes.settlingTime(), 500ms);
  EXPECT_EQ(refreshes.lossSoFar(end), LossTally{});
  // The last one, lost, counts once it is that old.
  EXPECT_EQ(refreshes.lossSoFar(end + 499ms), (LossTally{.answered = 20, .lost = 19}));
  EXPECT_EQ(refreshes.lossSoFar(end + 500ms), (LossTally{.answered = 20, .lost = 20}));
}

// The quicker view judges a refresh after three of the round trips that
// three in four answers beat, yet never sooner than half a second.
TEST(RefreshesTest, TheRecentViewJudgesSoonerButNotTooSoon) {
  const struct {
    const char* what;
    std::vector<std::chrono::milliseconds> roundTrips;
    std::chrono::milliseconds settle;
    Clock::duration evidenceDelay;
  } rows[] = {
      {"no answer yet", {}, 2000ms, 2000ms},
      {"one slow answer among quick ones",
       {4ms, 4ms, 4ms, 4ms, 4ms, 4ms, 4ms, 400ms},
       2000ms,
       12ms},
      {"quicker than the floor", {1ms, 1ms, 1ms, 1ms}, 2000ms, 10ms},
      {"slower than the settling time", {1s, 1s}, 2000ms, 2000ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Refreshes refreshes(settings(50ms, row.settle));
    for (size_t i = 0; i < row.roundTrips.size(); ++i) {
      const TransactionId id = idNumber(static_cast<int>(i));
      const Clock::time_point sent = refreshes.nextDue();
      ASSERT_TRUE(refreshes.takeDue(sent));
      refreshes.sent(id, sent);
      ASSERT_TRUE(refreshes.claim(answerTo(id, kMapped), kServer, sent + row.roundTrips[i]));
    }
    EXPECT_EQ(refreshes.evidenceDelay(), row.evidenceDelay);
  }

  // With one slow answer the settling time is 1200 ms and the evidence delay
  // 12 ms: 400 ms after the last refresh, the one lost 200 ms before it is in
  // the quicker view only, and the last one in neither.
  Refreshes refreshes(settings(200ms, 2000ms));
  const Clock::time_point last = sendPattern(refreshes, "saaaaaaa--", 4ms);
  const Clock::time_point now = last + 400ms;
  EXPECT_EQ(refreshes.settlingTime(), 1200ms);
  EXPECT_EQ(refreshes.recentLoss(now), (LossTally{.answered = 8, .lost = 1}));
  EXPECT_EQ(refreshes.lossSoFar(now), (LossTally{.answered = 6, .lost = 0}));
  EXPECT_TRUE(refreshes.anyUnanswered(last, now));
  EXPECT_FALSE(refreshes.anyUnanswered(last - 300ms, now));
}

// A run of lost refreshes as long as an outage is left out of the tally, and
// marks the time it spans as one that the path may have been out.
TEST(RefreshesTest, AnOutageIsNoLossButAWindowUnjudged) {
  Refreshes refreshes(settings(50ms, 2000ms));
  const Clock::time_point last = sendPattern(refreshes, "aaaaa------aaaaaaaaa", 4ms);
  const Clock::time_point now = last + 1s;
  EXPECT_EQ(refreshes.lossSoFar(now), (LossTally{.answered = 14, .lost = 0}));
  EXPECT_TRUE(refreshes.mayHaveBeenOut(t0 + 300ms, t0 + 500ms, now));
  EXPECT_FALSE(refreshes.mayHaveBeenOut(t0 + 700ms, last, now));
}

// The outage rule on refreshes written by hand: one every 50 ms from t0,
// "a" answered and "-" not, "." none sent at that tick.
TEST(OutageRuleTest, AnOutageIsARunOfUnansweredRefreshesOrAStretchWithoutAny) {
  using std::chrono::milliseconds;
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
