// The chance that a probe's marker, due but lost in every order, becomes a
// verdict, computed exactly for the detection's own rule of attempts
// (nat::testFilteringReal with nat::attemptsToJudgeFiltering) at a range of
// loss rates; and what the rule costs: the orders and the time that a probe
// whose marker never comes takes, and how often a probe gives up for loss.
//
// The model: every packet is lost with the same chance p, independently (as
// in the lab); a marker is one packet and comes at once when it comes; the
// detection counts the round trips of its Binding requests, each lost with
// 1 - (1 - p)^2 when both ways lose p, or with p when only the way in does.
// Bindings 1 and 2 give two round trips before the first probe, then one
// refresh goes out every 50 ms from the first order on. The rule reads two
// views of them: the settled one (refreshes older than 500 ms), which
// decides, and the latest one (every refresh sent so far), which plans how
// many orders to place. An attempt places its orders 250 ms apart; 500 ms
// after its last one, if no marker has come, it adds the orders that the
// rule will want; its window ends 3 s after the last order; 200 ms pass
// before the next attempt. The probe orders' HTTPS exchanges take no time
// here, and no window is withheld as an outage (which under independent loss
// rarely happens and can only ask for more orders).
//
//   probe_attempts_bench [--both-ways]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "nat/probe_attempts.h"

namespace {

constexpr double kWindowS = 3.0;
constexpr double kPauseS = 0.2;
constexpr double kSpacingS = 0.25;
constexpr double kOverdueS = 0.5;
constexpr double kIntervalS = 0.05;
constexpr double kSettleS = 0.5;
constexpr int kBindingRoundTrips = 2;

// Round trips sent by `t` seconds after the first order.
int sentBy(double t) {
  return kBindingRoundTrips + (t < 0 ? 0 : 1 + static_cast<int>(t / kIntervalS));
}

double binomial(int n, int k, double q) {
  if (q <= 0) return k == 0 ? 1.0 : 0.0;
  return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                  k * std::log(q) + (n - k) * std::log1p(-q));
}

// Losses counted at a cut: their count -> chance.
using Losses = std::map<int, double>;

// The losses at a later cut, `added` more round trips on.
Losses extend(const Losses& losses, int added, double q) {
  if (added <= 0) return losses;
  Losses next;
  for (const auto& [lost, chance] : losses) {
    for (int k = 0; k <= added; ++k) {
      const double weight = chance * binomial(added, k, q);
      if (weight > 1e-300) next[lost + k] += weight;
    }
  }
  return next;
}

nat::LossTally tally(int counted, int lost) { return {.answered = counted - lost, .lost = lost}; }

int needed(int counted, int lost) { return nat::attemptsToJudgeFiltering(tally(counted, lost)); }

struct Outcome {
  double verdict = 0;  // ended with "no marker"
  double gaveUp = 0;   // ended with too much loss
  double orders = 0;   // expected orders made
  double seconds = 0;  // expected time, where the marker never comes
};

struct Probe {
  double missChance = 1;  // p when the marker is due, 1 when it is filtered
  double q = 0;           // a round trip's loss
  Outcome outcome;

  // Every order made, the misses short of what the loss asks: a pause at a
  // time, while the probe is younger than eight one-order attempts, more
  // round trips are counted; `spent` holds the losses at the cut `cut`.
  void waitForRoundTrips(Losses spent, double cut, double now, double reach, int made, int misses) {
    const double budget = nat::kMaxProbeAttempts * (kWindowS + kPauseS);
    while (!spent.empty()) {
      if (now >= budget) {
        for (const auto& [lost, chance] : spent) {
          outcome.gaveUp += reach * chance;
          outcome.orders += reach * chance * made;
          outcome.seconds += reach * chance * now;
        }
        return;
      }
      now += kPauseS;
      const double nextCut = now - kSettleS;
      spent = extend(spent, sentBy(nextCut) - sentBy(cut), q);
      cut = nextCut;
      for (auto it = spent.begin(); it != spent.end();) {
        if (misses >= needed(sentBy(cut), it->first)) {
          outcome.verdict += reach * it->second;
          outcome.orders += reach * it->second * made;
          outcome.seconds += reach * it->second * now;
          it = spent.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // One attempt that starts at `start` with `next` orders, `made` and
  // `misses` before it; `losses` at the cut `cut` (the last one read).
  void attempt(double start, int next, int made, int misses, const Losses& losses, double cut,
               double reach) {
    if (losses.empty() || reach <= 0) return;
    const int allowed = nat::kMaxProbeAttempts;
    // The initial orders, and the point at which the marker is overdue.
    const double lastInitial = start + kSpacingS * (next - 1);
    const double overdue = lastInitial + kOverdueS;
    // Reaching the overdue point without a marker.
    const double unanswered = reach * std::pow(missChance, next);
    outcome.orders += (reach - unanswered) * (made + next);
    if (unanswered <= 0) return;
    // The settled view there, then the latest one.
    const double settledCut = std::max(cut, overdue - kSettleS);
    const Losses atSettled = extend(losses, sentBy(settledCut) - sentBy(cut), q);
    const int recentAdded = sentBy(overdue) - sentBy(settledCut);
    // Grouped by how many orders are added: losses at the overdue cut.
    std::map<int, Losses> byAdded;
    for (const auto& [settledLost, chance] : atSettled) {
      for (int k = 0; k <= recentAdded; ++k) {
        const double weight = chance * binomial(recentAdded, k, q);
        if (weight <= 1e-300) continue;
        const int recentLost = settledLost + k;
        const int add = nat::ordersToAddNow(tally(sentBy(settledCut), settledLost),
                                            tally(sentBy(overdue), recentLost), misses, made, next);
        byAdded[add][recentLost] += weight;
      }
    }
    for (const auto& [add, atOverdue] : byAdded) {
      double mass = 0;
      for (const auto& [lost, chance] : atOverdue) mass += chance;
      const double branch = unanswered * mass;
      const double lastOrder = add > 0 ? overdue + kSpacingS * (add - 1) : lastInitial;
      const double windowEnd = lastOrder + kWindowS;
      // All markers of the attempt missing.
      const double missed = branch * std::pow(missChance, add);
      outcome.orders += (branch - missed) * (made + next + add);
      if (missed <= 0) continue;
      const int nowMade = made + next + add;
      const int nowMisses = misses + next + add;
      // The verdict's settled view at the window's end, the plan's latest.
      const double endSettled = windowEnd - kSettleS;
      Losses atEnd;
      for (const auto& [lost, chance] : atOverdue) atEnd[lost] = chance / mass;
      atEnd = extend(atEnd, sentBy(endSettled) - sentBy(overdue), q);
      const int endRecentAdded = sentBy(windowEnd) - sentBy(endSettled);
      std::map<int, Losses> byNext;
      Losses spent;
      for (const auto& [lost, chance] : atEnd) {
        const int need = needed(sentBy(endSettled), lost);
        if (nowMisses >= need) {
          outcome.verdict += missed * chance;
          outcome.orders += missed * chance * nowMade;
          outcome.seconds += missed * chance * windowEnd;
          continue;
        }
        if (nowMade >= allowed) {
          spent[lost] += chance;
          continue;
        }
        for (int k = 0; k <= endRecentAdded; ++k) {
          const double weight = chance * binomial(endRecentAdded, k, q);
          if (weight <= 1e-300) continue;
          const int recentLost = lost + k;
          const int following =
              nat::ordersForNextAttempt(tally(sentBy(endSettled), lost),
                                        tally(sentBy(windowEnd), recentLost), nowMisses, nowMade);
          byNext[following][recentLost] += weight;
        }
      }
      waitForRoundTrips(spent, endSettled, windowEnd, missed, nowMade, nowMisses);
      for (const auto& [following, atWindowEnd] : byNext) {
        double share = 0;
        for (const auto& [lost, chance] : atWindowEnd) share += chance;
        Losses normal;
        for (const auto& [lost, chance] : atWindowEnd) normal[lost] = chance / share;
        attempt(windowEnd + kPauseS, following, nowMade, nowMisses, normal, windowEnd,
                missed * share);
      }
    }
  }
};

Outcome follow(double missChance, double q) {
  Probe probe{.missChance = missChance, .q = q, .outcome = {}};
  // Before the first order: the bindings' two round trips.
  const Losses start = extend({{0, 1.0}}, kBindingRoundTrips, q);
  probe.attempt(0.0, 1, 0, 0, start, -1.0, 1.0);
  return probe.outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bothWays = argc > 1 && std::strcmp(argv[1], "--both-ways") == 0;
  std::printf("loss per packet %s\n\n", bothWays ? "both ways" : "inwards");
  std::printf(
      "| loss | marker due: wrong verdict | gives up | marker filtered: orders | time (s) | gives "
      "up |\n");
  std::printf("|---|---|---|---|---|---|\n");
  const double rates[] = {0,    0.001, 0.005, 0.01, 0.02, 0.03, 0.05,
                          0.07, 0.10,  0.15,  0.20, 0.25, 0.30};
  double worst = 0;
  double worstAt = 0;
  for (double p : rates) {
    const double roundTrip = bothWays ? 1 - (1 - p) * (1 - p) : p;
    const Outcome due = follow(p, roundTrip);
    const Outcome filtered = follow(1.0, roundTrip);
    if (p <= 0.20 && due.verdict > worst) {
      worst = due.verdict;
      worstAt = p;
    }
    const double ended = filtered.verdict + filtered.gaveUp;
    std::printf("| %.1f %% | %.2e | %.4f | %.2f | %.2f | %.4f |\n", p * 100, due.verdict,
                due.gaveUp, filtered.orders, ended > 0 ? filtered.seconds / ended : 0.0,
                filtered.gaveUp);
  }
  std::printf("\nlargest chance of a wrong verdict up to 20 %% loss: %.2e (at %.1f %%)\n", worst,
              worstAt * 100);
  return 0;
}
