#include "nat/probe_attempts.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "ui/language.h"

namespace nat {
namespace {

using base::Error;

// P(X <= lost) for X ~ Binomial(total, p), summed in logarithms so that
// thousands of round trips neither overflow nor underflow.
double binomialAtMost(int lost, int total, double p) {
  const double logP = std::log(p);
  const double logQ = std::log1p(-p);
  const double logTotalFactorial = std::lgamma(total + 1.0);
  double sum = 0;
  for (int k = 0; k <= lost; ++k) {
    sum += std::exp(logTotalFactorial - std::lgamma(k + 1.0) - std::lgamma(total - k + 1.0) +
                    k * logP + (total - k) * logQ);
  }
  return sum;
}

Error tooMuchLoss(int attempts, const LossTally& tally) {
  const std::string text =
      ui::T("{0} 次探测都没有收到标识，{1}/{2} 个 STUN 往返没有应答",
            "no marker in {0} attempts, {1}/{2} STUN round trips unanswered",
            {std::to_string(attempts), std::to_string(tally.lost), std::to_string(tally.total())});
  return Error::withDetail(text, TooMuchLoss(attempts, tally));
}

}  // namespace

double lossUpperBound(const LossTally& tally) {
  if (tally.total() == 0 || tally.lost >= tally.total()) return 1.0;
  const double tail = 1.0 - kLossConfidence;
  // The bound is where seeing at most this many losses has become as
  // unlikely as the tail; the chance falls as the loss grows, so halve the
  // interval until it is narrower than any difference that could matter.
  double low = static_cast<double>(tally.lost) / tally.total();
  double high = 1.0;
  for (int i = 0; i < 60; ++i) {
    const double middle = (low + high) / 2;
    if (binomialAtMost(tally.lost, tally.total(), middle) > tail) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high;
}

int attemptsToJudgeFiltering(const LossTally& tally) {
  if (tally.lost == 0) return kAttemptsOnASoundPath;
  const double bound = lossUpperBound(tally);
  if (bound >= 1.0) return INT_MAX;
  const double needed = std::ceil(std::log(kWrongVerdictRisk) / std::log(bound));
  // A bound near 1 asks for more attempts than an int holds; any number past
  // kMaxProbeAttempts means the same.
  if (needed > 1000) return INT_MAX;
  return std::max(kAttemptsOnASoundPath, static_cast<int>(needed));
}

namespace {

// The misses that the two views ask for.
int wanted(const LossTally& settled, const LossTally& recent) {
  return std::max(attemptsToJudgeFiltering(settled), attemptsToJudgeFiltering(recent));
}

// `want` more orders, or half of what is left when they do not fit.
int fitted(int want, int left) { return want <= left ? want : left / 2; }

}  // namespace

int ordersToAddNow(const LossTally& settled, const LossTally& recent, int misses, int made,
                   int underWay) {
  if (settled.lost == 0 && recent.lost == 0) return 0;
  // What the attempt places in all, as if it were planned now; what does
  // not fit is halved once per attempt, however often it is asked.
  const int left = kMaxProbeAttempts - made;
  const int want = wanted(settled, recent);
  const int planned = fitted(want == INT_MAX ? INT_MAX : want - misses, left);
  return std::clamp(planned - underWay, 0, left - underWay);
}

int ordersForNextAttempt(const LossTally& settled, const LossTally& recent, int misses, int made) {
  const int left = kMaxProbeAttempts - made;
  if (settled.lost == 0 && recent.lost == 0) return std::min(1, left);
  const int want = wanted(settled, recent);
  return std::clamp(fitted(want == INT_MAX ? INT_MAX : want - misses, left), 1, std::max(left, 1));
}

Observation<bool> testFilteringReal(FilteringAttempts& attempts, ProbePurpose purpose) {
  const bool judging = purpose == ProbePurpose::kJudgeFiltering;
  const int allowed = judging ? kMaxProbeAttempts : kAttemptsOnASoundPath;
  int made = 0;
  int misses = 0;
  int failures = 0;
  std::optional<Error> lastError;
  const FilteringAttempts::MoreOrders more = [&](int placed) {
    if (!judging) return 0;
    return ordersToAddNow(attempts.lossSoFar(), attempts.recentLoss(), misses, made, placed);
  };
  // A path that has lost round trips already, in the bindings or in an
  // earlier probe, gets what it will want in the first window; an order
  // whose marker comes ends the attempt before the next one is placed.
  int next = judging ? ordersForNextAttempt(attempts.lossSoFar(), attempts.recentLoss(), 0, 0) : 1;
  while (true) {
    // A single datagram can be lost on its way, so one miss is not yet a
    // verdict; the pause lets a congested path drain before the retry.
    if (made > 0) attempts.pause();
    AttemptOutcome seen = attempts.attempt(next, more);
    made += std::max(seen.ordered, 1);
    // A changed mapping leaves nothing for another attempt to observe.
    if (seen.mappingChanged) return {seen.arrived, std::move(seen.mappingChanged)};
    if (seen.arrived) return {true, std::nullopt};
    failures += seen.failed;
    if (seen.lastError) lastError = std::move(seen.lastError);

    if (!judging) {
      // The answer goes only into the raw data: a window that ran out is
      // enough to record, and only when no order got that far is there
      // nothing to record.
      misses += seen.misses + seen.unjudged;
      if (made < allowed) continue;
      if (misses > 0) return {false, std::nullopt};
      return {base::failure(std::move(*lastError)), std::nullopt};
    }
    misses += seen.misses;
    if (failures >= kAttemptsOnASoundPath) {
      return {base::failure(std::move(*lastError)), std::nullopt};
    }
    const LossTally loss = attempts.lossSoFar();
    const int needed = attemptsToJudgeFiltering(loss);
    if (misses >= needed) return {false, std::nullopt};
    if (made >= allowed) {
      // More round trips can still lower what is wanted; the orders placed
      // together have left time for them.
      LossTally counted = loss;
      while (misses < attemptsToJudgeFiltering(counted) && attempts.waitForRoundTrips()) {
        counted = attempts.lossSoFar();
      }
      if (misses >= attemptsToJudgeFiltering(counted)) return {false, std::nullopt};
      return {base::failure(tooMuchLoss(made, counted)), std::nullopt};
    }
    next = ordersForNextAttempt(loss, attempts.recentLoss(), misses, made);
  }
}

}  // namespace nat
