// The chance that a probe's marker, due but lost in every attempt, becomes a
// verdict, computed exactly for the detection's own rule of attempts
// (nat::attemptsToJudgeFiltering) at a range of loss rates; and what the rule
// costs: the attempts that a probe whose marker never comes makes, and how
// often a probe gives up for loss.
//
// The model: every packet is lost with the same chance p, independently (as
// in the lab); a marker is one packet; the detection counts the round trips
// of its Binding requests, each lost with 1 - (1 - p)^2 when both ways lose p,
// or with p when only the way in does. Bindings 1 and 2 give two round trips
// before the first probe; each listening window (3 s) and pause (200 ms)
// gives one refresh per interval (50 ms), counted once it is older than the
// settle time (2 s). The probe orders' HTTPS exchanges are left out, so the
// counts are, if anything, short.
//
//   probe_attempts_bench [--both-ways]
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "nat/probe_attempts.h"

namespace {

constexpr double kWindowS = 3.0;
constexpr double kPauseS = 0.2;
constexpr double kIntervalS = 0.05;
constexpr double kSettleS = 2.0;
constexpr int kBindingRoundTrips = 2;

// Round trips counted by the end of attempt `attempt` (1-based).
int countedAfter(int attempt) {
  const double span = attempt * kWindowS + (attempt - 1) * kPauseS;
  const double settled = span - kSettleS;
  return kBindingRoundTrips + (settled > 0 ? static_cast<int>(settled / kIntervalS) : 0);
}

double binomial(int n, int k, double q) {
  return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                  k * std::log(q) + (n - k) * std::log1p(-q));
}

struct Outcome {
  double verdict = 0;   // ended with "no marker"
  double gaveUp = 0;    // ended with too much loss
  double attempts = 0;  // expected attempts made
};

// Follows one probe over its attempts: `missChance` is the chance that an
// attempt sees no marker (p when the marker is due, 1 when it is filtered),
// `roundTripLoss` that a counted round trip was lost. The distribution of the
// losses counted so far is carried along the attempts.
Outcome follow(double missChance, double roundTripLoss) {
  Outcome outcome;
  std::map<int, double> lost = {{0, 1.0}};  // losses counted -> chance, still going
  int countedBefore = 0;
  for (int attempt = 1; attempt <= nat::kMaxProbeAttempts && !lost.empty(); ++attempt) {
    const int counted = countedAfter(attempt);
    const int added = counted - countedBefore;
    std::map<int, double> next;
    for (const auto& [losses, chance] : lost) {
      // An arriving marker ends the probe now.
      outcome.attempts += chance * (1 - missChance) * attempt;
      const double missed = chance * missChance;
      for (int k = 0; k <= added; ++k) {
        const double weight = missed * binomial(added, k, roundTripLoss);
        if (weight > 0) next[losses + k] += weight;
      }
    }
    lost.clear();
    for (const auto& [losses, chance] : next) {
      const nat::LossTally tally{.answered = counted - losses, .lost = losses};
      if (attempt >= nat::attemptsToJudgeFiltering(tally)) {
        outcome.verdict += chance;
        outcome.attempts += chance * attempt;
      } else if (attempt == nat::kMaxProbeAttempts) {
        outcome.gaveUp += chance;
        outcome.attempts += chance * attempt;
      } else {
        lost[losses] = chance;
      }
    }
    countedBefore = counted;
  }
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bothWays = argc > 1 && std::strcmp(argv[1], "--both-ways") == 0;
  std::printf("loss per packet %s; round trips counted by attempt:",
              bothWays ? "both ways" : "inwards");
  for (int attempt = 1; attempt <= nat::kMaxProbeAttempts; ++attempt) {
    std::printf(" %d", countedAfter(attempt));
  }
  std::printf(
      "\n\n| loss | marker due: wrong verdict | gives up | marker filtered: attempts | gives up "
      "|\n");
  std::printf("|---|---|---|---|---|\n");
  const double rates[] = {0.001, 0.005, 0.01, 0.02, 0.03, 0.05, 0.07, 0.10, 0.15, 0.20, 0.25, 0.30};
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
    std::printf("| %.1f %% | %.2e | %.4f | %.2f | %.4f |\n", p * 100, due.verdict, due.gaveUp,
                filtered.attempts, filtered.gaveUp);
  }
  std::printf("\nlargest chance of a wrong verdict up to 20 %% loss: %.2e (at %.1f %%)\n", worst,
              worstAt * 100);
  return 0;
}
