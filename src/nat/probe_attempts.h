// How many attempts a filtering probe makes before a missing marker counts as
// the NAT's filtering, and the loop of attempts itself, free of I/O; the rule
// is told in ARCHITECTURE.md.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "nat/observation.h"

namespace nat {

// Attempts on a path that has lost nothing.
inline constexpr int kAttemptsOnASoundPath = 2;
// No probe makes more orders than this, which also keeps a detection's probe
// orders (two probes at most) within the probe API's rate limit.
inline constexpr int kMaxProbeAttempts = 8;
// The chance of a lost marker becoming a verdict that the attempts allow.
inline constexpr double kWrongVerdictRisk = 1e-4;
// How sure the upper bound of the loss is.
inline constexpr double kLossConfidence = 0.95;

// A loss rate that the path's true loss exceeds with a chance of at most
// 1 - kLossConfidence, given the tally (one-sided Clopper-Pearson bound); 1
// when nothing was counted, or everything was lost.
double lossUpperBound(const LossTally& tally);

// How many attempts must all miss their marker before the probe may say that
// it did not arrive: kAttemptsOnASoundPath when no round trip was lost,
// otherwise enough that lossUpperBound to that power stays below
// kWrongVerdictRisk. May exceed kMaxProbeAttempts.
int attemptsToJudgeFiltering(const LossTally& tally);

// Why a probe gave up: more attempts would have been needed than it may make.
struct TooMuchLoss : base::ErrorDetail {
  TooMuchLoss(int attempts, const LossTally& tally) : attemptsMade(attempts), loss(tally) {}
  int attemptsMade;
  LossTally loss;
};

// Whether the probe's answer decides the verdict or only goes into the raw
// data: under a mapping already known not to be endpoint-independent the
// filtering is not judged, so such a probe makes the usual two attempts and
// never gives up for loss.
enum class ProbePurpose { kJudgeFiltering, kRecordOnly };

// How many orders the probe places now, within an attempt (`underWay` of it
// placed) or for the next one: none more and one while neither view shows a
// loss, otherwise what the rule still wants, half of it when it does not fit.
int ordersToAddNow(const LossTally& settled, const LossTally& recent, int misses, int made,
                   int underWay);
int ordersForNextAttempt(const LossTally& settled, const LossTally& recent, int misses, int made);

// What one attempt saw. An attempt places one or more orders, each with a
// marker of its own, and listens until the last order's window has run out;
// a marker of any order of the probe that comes ends the probe.
struct AttemptOutcome {
  // Orders the attempt made, those that `more` asked for included.
  int ordered = 0;
  bool arrived = false;
  // Orders whose window ran out without their marker while the path was up
  // throughout: the misses that count.
  int misses = 0;
  // Orders whose window ran out while the path may have been out for a
  // while (see Refreshes::mayHaveBeenOut): their markers could have
  // been lost together, so they are no evidence either way.
  int unjudged = 0;
  // Orders that failed, and the last one's error.
  int failed = 0;
  std::optional<base::Error> lastError;
  // Set when the mapping changed meanwhile: nothing else then counts.
  std::optional<base::Error> mappingChanged;
};

// The attempts of one probe, as the detection's I/O makes them.
class FilteringAttempts {
 public:
  virtual ~FilteringAttempts() = default;
  // How many more orders an attempt should place at once, asked once its
  // orders have been placed and a marker that was due would have come
  // (`placed` of them so far); 0 for none.
  using MoreOrders = std::function<int(int placed)>;
  // One attempt of `orders` orders (at least one) and its listening window,
  // which covers the last order's whole window; `more` may add orders to it.
  virtual AttemptOutcome attempt(int orders, const MoreOrders& more) = 0;
  // The pause between two attempts.
  virtual void pause() = 0;
  // The path's round trips so far, each counted once its outcome is sure.
  virtual LossTally lossSoFar() = 0;
  // The same with the latest round trips judged sooner, which plans how many
  // orders the next attempt places.
  virtual LossTally recentLoss() { return lossSoFar(); }
  // Waits a little for more round trips to be counted, once every order is
  // made and the misses still fall short of what the loss asks: true while
  // the probe has taken less time than kMaxProbeAttempts attempts of one
  // order each would have, false once it has (and by default).
  virtual bool waitForRoundTrips() { return false; }
};

// Attempts until a marker arrives (true), until enough orders have missed
// for the loss seen (false), or until the probe must give up: with the last
// error once two orders have failed, at once when the mapping changed, and
// with TooMuchLoss once kMaxProbeAttempts orders are made and waiting for
// more round trips no longer helps.
Observation<bool> testFilteringReal(FilteringAttempts& attempts, ProbePurpose purpose);

}  // namespace nat
