// How many attempts a probe makes for the loss its path has shown, and the
// loop of attempts on scripted outcomes: no socket, no probe API, no waits.
#include "nat/probe_attempts.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "nat/refreshes.h"
#include "ui/language.h"

namespace nat {
namespace {

// The bound has closed forms at both ends, which the search must meet: with
// nothing lost in n round trips, where that has the tail's chance,
// 1 - tail^(1/n); with all but one lost, where losing at most n - 1 has it,
// 1 - p^n = tail.
TEST(LossUpperBoundTest, MeetsTheClosedFormsAndGrowsWithTheLoss) {
  const double tail = 1.0 - kLossConfidence;
  for (int total : {1, 5, 60, 250, 2000}) {
    SCOPED_TRACE(total);
    EXPECT_NEAR(lossUpperBound({.answered = total, .lost = 0}), 1.0 - std::pow(tail, 1.0 / total),
                1e-9);
    EXPECT_NEAR(lossUpperBound({.answered = 1, .lost = total - 1}),
                std::pow(kLossConfidence, 1.0 / total), 1e-9);
  }
  EXPECT_EQ(lossUpperBound({}), 1.0);
  EXPECT_EQ(lossUpperBound({.answered = 0, .lost = 7}), 1.0);
  // More loss in as many round trips, or the same share in fewer, gives a
  // higher bound; the bound is never below the share seen.
  double previous = 0;
  for (int lost = 0; lost <= 50; lost += 5) {
    const double bound = lossUpperBound({.answered = 100 - lost, .lost = lost});
    EXPECT_GT(bound, previous) << lost;
    EXPECT_GE(bound, lost / 100.0) << lost;
    previous = bound;
  }
  EXPECT_GT(lossUpperBound({.answered = 8, .lost = 2}),
            lossUpperBound({.answered = 80, .lost = 20}));
}

TEST(AttemptsToJudgeFilteringTest, TwoOnASoundPathAndEnoughForTheLossOtherwise) {
  struct Case {
    const char* what = nullptr;
    LossTally tally;
    int attempts = 0;
  };
  const Case cases[] = {
      {.what = "nothing counted yet", .tally = {}, .attempts = 2},
      {.what = "nothing lost", .tally = {.answered = 60, .lost = 0}, .attempts = 2},
      {.what = "nothing lost in thousands", .tally = {.answered = 4000, .lost = 0}, .attempts = 2},
      // One loss is enough to ask for more than the two attempts of a sound path.
      {.what = "1 of 100 lost", .tally = {.answered = 99, .lost = 1}, .attempts = 4},
      {.what = "3 of 60 lost", .tally = {.answered = 57, .lost = 3}, .attempts = 5},
      {.what = "10 of 100 lost", .tally = {.answered = 90, .lost = 10}, .attempts = 6},
      {.what = "20 of 100 lost", .tally = {.answered = 80, .lost = 20}, .attempts = 8},
      // Past what a probe may make.
      {.what = "30 of 100 lost", .tally = {.answered = 70, .lost = 30}, .attempts = 10},
      {.what = "everything lost", .tally = {.answered = 0, .lost = 12}, .attempts = INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int attempts = attemptsToJudgeFiltering(c.tally);
    EXPECT_EQ(attempts, c.attempts);
    if (c.tally.lost == 0 || attempts == INT_MAX) continue;
    // Just enough: one attempt fewer would leave the risk above the limit.
    const double bound = lossUpperBound(c.tally);
    EXPECT_LE(std::pow(bound, attempts), kWrongVerdictRisk);
    if (attempts > kAttemptsOnASoundPath) {
      EXPECT_GT(std::pow(bound, attempts - 1), kWrongVerdictRisk);
    }
  }
}

// What each scripted attempt does with all of its orders.
enum class Outcome { kArrived, kMissed, kUnjudged, kFailed, kMappingChanged };

// Scripted attempts: each gives the next outcome, and the loss seen after it
// is the tally of the same index (the last one repeats). Records how many
// orders each attempt was asked to place.
class ScriptedAttempts final : public FilteringAttempts {
 public:
  ScriptedAttempts(std::vector<Outcome> outcomes, std::vector<LossTally> tallies,
                   std::vector<LossTally> recent = {})
      : outcomes_(std::move(outcomes)), tallies_(std::move(tallies)), recent_(std::move(recent)) {}

  // Each attempt asks `more` once its orders are placed, and places what it
  // says, as the detection's attempts do once a marker is overdue.
  AttemptOutcome attempt(int orders, const MoreOrders& more) override {
    asked.push_back(orders);
    ordered.push_back(orders);
    orders += more(orders);
    ordered.back() = orders;
    const size_t made = ordered.size();
    AttemptOutcome outcome;
    outcome.ordered = orders;
    if (made > outcomes_.size()) {
      ADD_FAILURE() << "attempt " << made << " was not scripted";
      return outcome;
    }
    switch (outcomes_[made - 1]) {
      case Outcome::kArrived:
        outcome.arrived = true;
        break;
      case Outcome::kMissed:
        outcome.misses = orders;
        break;
      case Outcome::kUnjudged:
        outcome.unjudged = orders;
        break;
      case Outcome::kFailed:
        outcome.failed = orders;
        outcome.lastError = base::Error("order " + std::to_string(made) + " refused");
        break;
      case Outcome::kMappingChanged:
        outcome.arrived = true;
        outcome.mappingChanged = base::Error::withDetail(
            "moved", MappingChanged({{203, 0, 113, 7}, 1}, {{203, 0, 113, 7}, 2}));
        break;
    }
    return outcome;
  }
  void pause() override { ++pauses; }
  LossTally lossSoFar() override {
    return waited > 0 ? afterWaits[static_cast<size_t>(waited) - 1] : at(tallies_);
  }
  // Each wait counts the next of `afterWaits`, until they run out.
  bool waitForRoundTrips() override {
    if (static_cast<size_t>(waited) >= afterWaits.size()) return false;
    ++waited;
    return true;
  }

  std::vector<LossTally> afterWaits;
  int waited = 0;
  // The quicker view, the settled one where none is scripted.
  LossTally recentLoss() override { return recent_.empty() ? lossSoFar() : at(recent_); }

  std::vector<int> ordered;
  // The orders each attempt was to place before `more` was asked.
  std::vector<int> asked;
  int pauses = 0;

 private:
  LossTally at(const std::vector<LossTally>& tallies) const {
    if (tallies.empty()) return {};
    return tallies[std::min(std::max(ordered.size(), size_t{1}), tallies.size()) - 1];
  }

  std::vector<Outcome> outcomes_;
  std::vector<LossTally> tallies_;
  std::vector<LossTally> recent_;
};

constexpr LossTally kSound{.answered = 60, .lost = 0};
constexpr LossTally kTenPercent{.answered = 90, .lost = 10};     // 6 misses
constexpr LossTally kThirtyPercent{.answered = 70, .lost = 30};  // 10 misses

TEST(TestFilteringRealTest, AttemptsUntilAMarkerOrEnoughMissesForTheLossSeen) {
  using enum Outcome;
  struct Case {
    const char* what = "";
    ProbePurpose purpose = ProbePurpose::kJudgeFiltering;
    std::vector<Outcome> outcomes;
    // The settled loss after each attempt, and the quicker view.
    std::vector<LossTally> tallies;
    std::vector<LossTally> recent;
    // The orders of each attempt.
    std::vector<int> ordered;
    // The outcome: arrived or not, or the innermost error's message.
    std::optional<bool> arrived;
    std::string error;
  };
  const ProbePurpose record = ProbePurpose::kRecordOnly;
  const Case cases[] = {
      // On a sound path, the two attempts of one order each of old.
      {.what = "arrived at once: no pause, no second order",
       .outcomes = {kArrived},
       .tallies = {kSound},
       .ordered = {1},
       .arrived = true},
      {.what = "missed, then arrived",
       .outcomes = {kMissed, kArrived},
       .tallies = {kSound},
       .ordered = {1, 1},
       .arrived = true},
      {.what = "failed, then arrived",
       .outcomes = {kFailed, kArrived},
       .tallies = {kSound},
       .ordered = {1, 1},
       .arrived = true},
      {.what = "two misses judge it",
       .outcomes = {kMissed, kMissed},
       .tallies = {kSound},
       .ordered = {1, 1},
       .arrived = false},
      {.what = "two failures end it with the second",
       .outcomes = {kFailed, kFailed},
       .tallies = {kSound},
       .ordered = {1, 1},
       .error = "order 2 refused"},
      // A failed order is no miss: it never stands in for a missing marker.
      {.what = "missed, failed, missed",
       .outcomes = {kMissed, kFailed, kMissed},
       .tallies = {kSound},
       .ordered = {1, 1, 1},
       .arrived = false},
      {.what = "failed, missed, missed",
       .outcomes = {kFailed, kMissed, kMissed},
       .tallies = {kSound},
       .ordered = {1, 1, 1},
       .arrived = false},
      {.what = "missed, failed, failed",
       .outcomes = {kMissed, kFailed, kFailed},
       .tallies = {kSound},
       .ordered = {1, 1, 1},
       .error = "order 3 refused"},
      // On a lossy path the misses that the rule will want are ordered into
      // the first window, once its marker is overdue.
      {.what = "10 % loss: a marker of the first window arrives",
       .outcomes = {kArrived},
       .tallies = {kTenPercent},
       .ordered = {6},
       .arrived = true},
      {.what = "10 % loss: six misses in one window judge it",
       .outcomes = {kMissed},
       .tallies = {kTenPercent},
       .ordered = {6},
       .arrived = false},
      // The latest round trips show it before the settled ones do.
      {.what = "loss seen first in the latest round trips",
       .outcomes = {kMissed},
       .tallies = {kSound},
       .recent = {{.answered = 99, .lost = 1}},
       .ordered = {4},
       .arrived = false},
      {.what = "loss seen only in the second window: what it owes joins that window",
       .outcomes = {kMissed, kMissed},
       .tallies = {kSound, kTenPercent},
       .ordered = {1, 5},
       .arrived = false},
      // A window in which the path may have been out proves nothing: its
      // orders are made again.
      // What no longer fits in the orders left is spread over the windows,
      // half of what is left at a time, so that more round trips can still
      // lower what is wanted.
      {.what = "10 % loss, an outage in the first window, then misses",
       .outcomes = {kUnjudged, kMissed, kMissed},
       .tallies = {kTenPercent},
       .ordered = {6, 1, 1},
       .error = "no marker in 8 attempts, 10/100 STUN round trips unanswered"},
      {.what = "30 % loss: gives up after eight orders",
       .outcomes = {kMissed, kMissed, kMissed, kMissed},
       .tallies = {kThirtyPercent},
       .ordered = {4, 2, 1, 1},
       .error = "no marker in 8 attempts, 30/100 STUN round trips unanswered"},
      // A probe whose answer only goes into the raw data keeps the old rules.
      {.what = "record only, 30 % loss: two misses",
       .purpose = record,
       .outcomes = {kMissed, kMissed},
       .tallies = {kThirtyPercent},
       .ordered = {1, 1},
       .arrived = false},
      {.what = "record only: missed, failed",
       .purpose = record,
       .outcomes = {kMissed, kFailed},
       .tallies = {kThirtyPercent},
       .ordered = {1, 1},
       .arrived = false},
      {.what = "record only: failed, unjudged",
       .purpose = record,
       .outcomes = {kFailed, kUnjudged},
       .tallies = {kSound},
       .ordered = {1, 1},
       .arrived = false},
      {.what = "record only: failed twice",
       .purpose = record,
       .outcomes = {kFailed, kFailed},
       .tallies = {kSound},
       .ordered = {1, 1},
       .error = "order 2 refused"},
  };
  ui::SetLanguage("en");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedAttempts attempts(c.outcomes, c.tallies, c.recent);
    const Observation<bool> observed = testFilteringReal(attempts, c.purpose);
    EXPECT_FALSE(observed.mappingChanged.has_value());
    EXPECT_EQ(attempts.ordered, c.ordered);
    EXPECT_EQ(attempts.pauses, static_cast<int>(c.ordered.size()) - 1);
    if (c.arrived) {
      ASSERT_TRUE(observed.outcome.has_value()) << observed.outcome.error().message();
      EXPECT_EQ(*observed.outcome, *c.arrived);
      continue;
    }
    ASSERT_FALSE(observed.outcome.has_value());
    EXPECT_EQ(observed.outcome.error().message(), c.error);
    const auto* gaveUp = observed.outcome.error().find<TooMuchLoss>();
    EXPECT_EQ(gaveUp != nullptr, c.error.starts_with("no marker"));
    if (gaveUp != nullptr) {
      EXPECT_EQ(gaveUp->attemptsMade, 8);
    }
  }
  ui::SetLanguage("zh");
}

// A path known to be lossy before the probe starts gets its orders in the
// first attempt from the start, and however often an attempt asks for more,
// what does not fit is halved only once per attempt.
TEST(TestFilteringRealTest, KnownLossPlacesTheFirstWindowsOrdersAtOnce) {
  struct Case {
    const char* what = "";
    LossTally tally;
    std::vector<int> asked;
  };
  const Case cases[] = {
      {.what = "a sound path: one order", .tally = kSound, .asked = {1}},
      {.what = "10 % loss: all six at once", .tally = kTenPercent, .asked = {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedAttempts attempts({Outcome::kMissed, Outcome::kMissed}, {c.tally});
    const Observation<bool> observed = testFilteringReal(attempts, ProbePurpose::kJudgeFiltering);
    ASSERT_TRUE(observed.outcome.has_value());
    EXPECT_FALSE(*observed.outcome);
    EXPECT_EQ(std::vector(attempts.asked.begin(), attempts.asked.begin() + 1), c.asked);
  }
  // At 30 %, more than fits: four of the eight in the first attempt, asked
  // after one order or after all four.
  EXPECT_EQ(ordersForNextAttempt(kThirtyPercent, kThirtyPercent, 0, 0), 4);
  EXPECT_EQ(ordersToAddNow(kThirtyPercent, kThirtyPercent, 0, 0, 1), 3);
  EXPECT_EQ(ordersToAddNow(kThirtyPercent, kThirtyPercent, 0, 0, 4), 0);
  // The next attempt: half of the four left.
  EXPECT_EQ(ordersForNextAttempt(kThirtyPercent, kThirtyPercent, 4, 4), 2);
  EXPECT_EQ(ordersToAddNow(kThirtyPercent, kThirtyPercent, 4, 4, 2), 0);
  // Loss that shows only later in a window adds what it asks for then.
  EXPECT_EQ(ordersToAddNow(kSound, kSound, 0, 0, 1), 0);
  EXPECT_EQ(ordersToAddNow(kSound, kTenPercent, 0, 0, 1), 5);
}

// With every order made, waiting for round trips may still bring what is
// wanted within the misses had; the probe gives up only when it does not.
TEST(TestFilteringRealTest, SpentOrdersWaitForRoundTripsBeforeGivingUp) {
  const std::vector<Outcome> misses(4, Outcome::kMissed);
  {
    ScriptedAttempts attempts(misses, {kThirtyPercent});
    attempts.afterWaits = {{.answered = 140, .lost = 60}, {.answered = 900, .lost = 100}};
    const Observation<bool> observed = testFilteringReal(attempts, ProbePurpose::kJudgeFiltering);
    ASSERT_TRUE(observed.outcome.has_value());
    EXPECT_FALSE(*observed.outcome);
    EXPECT_EQ(attempts.waited, 2);
  }
  {
    ScriptedAttempts attempts(misses, {kThirtyPercent});
    attempts.afterWaits = {{.answered = 140, .lost = 60}};
    const Observation<bool> observed = testFilteringReal(attempts, ProbePurpose::kJudgeFiltering);
    ASSERT_FALSE(observed.outcome.has_value());
    const auto* gaveUp = observed.outcome.error().find<TooMuchLoss>();
    ASSERT_NE(gaveUp, nullptr);
    EXPECT_EQ(gaveUp->loss, (LossTally{.answered = 140, .lost = 60}));
  }
}

TEST(TestFilteringRealTest, GivingUpSaysWhyInEitherLanguage) {
  for (const auto& [language, text] :
       {std::pair{"zh", "8 次探测都没有收到标识，30/100 个 STUN 往返没有应答"},
        std::pair{"en", "no marker in 8 attempts, 30/100 STUN round trips unanswered"}}) {
    ui::SetLanguage(language);
    ScriptedAttempts attempts(std::vector<Outcome>(4, Outcome::kMissed), {kThirtyPercent});
    const Observation<bool> observed = testFilteringReal(attempts, ProbePurpose::kJudgeFiltering);
    ASSERT_FALSE(observed.outcome.has_value());
    EXPECT_EQ(observed.outcome.error().message(), text);
  }
  ui::SetLanguage("zh");
}

// A changed mapping ends the probe at once, whatever its attempt saw.
TEST(TestFilteringRealTest, AChangedMappingEndsTheProbeAtOnce) {
  ScriptedAttempts attempts({Outcome::kMissed, Outcome::kMappingChanged}, {kSound});
  const Observation<bool> observed = testFilteringReal(attempts, ProbePurpose::kJudgeFiltering);
  ASSERT_TRUE(observed.mappingChanged.has_value());
  EXPECT_NE(observed.mappingChanged->find<MappingChanged>(), nullptr);
  EXPECT_EQ(attempts.ordered.size(), 2u);
}

}  // namespace
}  // namespace nat
