// The chance that a probe's marker, due but lost in every order, becomes a
// verdict, computed exactly for the detection's own rule of attempts
// (nat::attemptsToJudgeFiltering, nat::ordersForNextAttempt,
// nat::ordersToAddNow, and the spacing of nat::outageRunLength) at a range
// of loss rates; and what the rule costs: the orders and the time that a
// probe whose marker never comes takes, and how often a probe gives up for
// loss.
//
// The model, on a clock of 50 ms ticks: every packet is lost with the same
// chance p, independently (as in the lab); a marker is one packet and comes
// at once when it comes; the detection counts the round trips of its Binding
// requests, each lost with 1 - (1 - p)^2 when both ways lose p, or with p
// when only the way in does. Bindings 1 and 2 give two round trips before
// the first probe, then one refresh goes out every tick from the first order
// on. The rule reads the round trips sent 500 ms ago or earlier (both of the
// program's views: on a quick path the quicker one waits half a second too).
// The first attempt places what the bindings' round trips ask for; an
// attempt places its orders one spacing apart (250 ms, or the run of lost
// refreshes that counts as an outage at that loss, if longer); from 500 ms
// after its last order on, if no marker has come, it asks at every tick for
// the orders that the rule will want (500 ms again after each it adds); its
// window ends 3 s after the last order; 200 ms pass before the next attempt.
// With every order made, it waits 200 ms at a time for round trips, up to
// eight windows and pauses from the first order. The probe orders' HTTPS
// exchanges take no time here, and no window is withheld as an outage (which
// under independent loss rarely happens and can only ask for more orders).
//
//   probe_attempts_bench [--both-ways]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nat/probe_attempts.h"
#include "nat/refreshes.h"

namespace {

constexpr int kWindowTicks = 60;
constexpr int kPauseTicks = 4;
constexpr int kSpacingTicks = 5;
constexpr int kOverdueTicks = 10;
constexpr int kSettleTicks = 10;
constexpr int kBindingRoundTrips = 2;
constexpr double kTickS = 0.05;
// Masses below this are dropped: far below any figure the bench prints.
constexpr double kNegligible = 1e-15;

// Round trips counted at tick t: the bindings' and the refreshes sent at
// ticks 0 .. t - kSettleTicks.
int countedAt(int t) { return kBindingRoundTrips + std::max(0, t - kSettleTicks + 1); }

nat::LossTally tally(int counted, int lost) { return {.answered = counted - lost, .lost = lost}; }

enum class Phase : uint8_t { kPlacing, kListening, kPausing, kWaiting };

// One state of a probe between ticks; `lost` is the loss counted so far.
struct State {
  int lost = 0;
  int madeBefore = 0;  // orders of earlier attempts: each a miss
  int underWay = 0;    // orders of this attempt
  Phase phase = Phase::kPlacing;
  int pending = 0;    // orders still to place, while placing
  int spacing = 0;    // ticks between two orders of this attempt
  int lastOrder = 0;  // tick of the attempt's last order
  int next = 0;       // tick of the next event
  bool operator==(const State& other) const = default;
};

struct StateHash {
  size_t operator()(const State& s) const {
    uint64_t h = static_cast<uint64_t>(s.lost);
    for (const int field : {s.madeBefore, s.underWay, static_cast<int>(s.phase), s.pending,
                            s.spacing, s.lastOrder, s.next}) {
      h = h * 1000003u + static_cast<uint64_t>(field);
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

using States = std::unordered_map<State, double, StateHash>;

struct Outcome {
  double verdict = 0;  // ended with "no marker"
  double gaveUp = 0;   // ended with too much loss
  double orders = 0;   // expected orders made
  double seconds = 0;  // expected time of the probes that ended with a verdict or gave up
};

int spacingFor(const nat::LossTally& loss) {
  return std::max(kSpacingTicks, nat::outageRunLength(loss));
}

Outcome follow(double missChance, double q) {
  Outcome outcome;
  States states;
  // Before the first order: the bindings' two round trips.
  for (int lost = 0; lost <= kBindingRoundTrips; ++lost) {
    const double chance = std::pow(q, lost) * std::pow(1 - q, kBindingRoundTrips - lost) *
                          (lost == 1 ? kBindingRoundTrips : 1);
    const nat::LossTally loss = tally(kBindingRoundTrips, lost);
    State s{.lost = lost,
            .phase = Phase::kPlacing,
            .pending = nat::ordersForNextAttempt(loss, loss, 0, 0),
            .spacing = spacingFor(loss),
            .next = 0};
    states[s] += chance;
  }
  const int budget = static_cast<int>(nat::kMaxProbeAttempts) * (kWindowTicks + kPauseTicks);
  for (int t = 0; !states.empty(); ++t) {
    // The refresh sent kSettleTicks ago is counted now.
    if (t - kSettleTicks >= 0) {
      States counted;
      for (const auto& [s, mass] : states) {
        State lostOne = s;
        ++lostOne.lost;
        if (mass * (1 - q) > kNegligible) counted[s] += mass * (1 - q);
        if (mass * q > kNegligible) counted[lostOne] += mass * q;
      }
      states = std::move(counted);
    }
    const int n = countedAt(t);
    States after;
    auto end = [&](double mass, int made, bool verdict) {
      (verdict ? outcome.verdict : outcome.gaveUp) += mass;
      outcome.orders += mass * made;
      outcome.seconds += mass * t * kTickS;
    };
    for (const auto& [held, heldMass] : states) {
      State s = held;
      double mass = heldMass;
      if (s.next > t) {
        after[s] += mass;
        continue;
      }
      const nat::LossTally loss = tally(n, s.lost);
      // Several events may fall on this tick: placing, then checking.
      for (bool again = true; again;) {
        again = false;
        switch (s.phase) {
          case Phase::kPlacing: {
            // An order: its marker comes (the probe ends) or not.
            outcome.orders += mass * (1 - missChance) * (s.madeBefore + s.underWay + 1);
            mass *= missChance;
            ++s.underWay;
            --s.pending;
            s.lastOrder = t;
            if (s.pending > 0) {
              s.next = t + s.spacing;
            } else {
              s.phase = Phase::kListening;
              s.next = t + kOverdueTicks;
            }
            break;
          }
          case Phase::kListening: {
            if (t >= s.lastOrder + kWindowTicks) {
              const int misses = s.madeBefore + s.underWay;
              if (misses >= nat::attemptsToJudgeFiltering(loss)) {
                end(mass, misses, true);
                mass = 0;
              } else if (misses >= nat::kMaxProbeAttempts && t >= budget) {
                end(mass, misses, false);
                mass = 0;
              } else if (misses >= nat::kMaxProbeAttempts) {
                s.madeBefore = misses;
                s.underWay = 0;
                s.phase = Phase::kWaiting;
                s.next = t + kPauseTicks;
              } else {
                // Planned now, placed after the pause.
                s.pending = nat::ordersForNextAttempt(loss, loss, misses, misses);
                s.madeBefore = misses;
                s.underWay = 0;
                s.phase = Phase::kPausing;
                s.next = t + kPauseTicks;
              }
              break;
            }
            const int add = nat::ordersToAddNow(loss, loss, s.madeBefore, s.madeBefore, s.underWay);
            if (add > 0) {
              s.phase = Phase::kPlacing;
              s.pending = add;
              // The first of them now, as the window's check places it.
              again = true;
            } else {
              s.next = t + 1;
            }
            break;
          }
          case Phase::kPausing: {
            s.phase = Phase::kPlacing;
            s.spacing = spacingFor(loss);
            again = true;
            break;
          }
          case Phase::kWaiting: {
            if (s.madeBefore >= nat::attemptsToJudgeFiltering(loss)) {
              end(mass, s.madeBefore, true);
              mass = 0;
            } else if (t >= budget) {
              end(mass, s.madeBefore, false);
              mass = 0;
            } else {
              s.next = t + kPauseTicks;
            }
            break;
          }
        }
        if (mass <= kNegligible) break;
      }
      if (mass > kNegligible) after[s] += mass;
    }
    states = std::move(after);
  }
  return outcome;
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
  // Each rate on a thread of its own: the sums do not depend on each other.
  constexpr size_t kRates = std::size(rates);
  std::array<Outcome, kRates> dueAt;
  std::array<Outcome, kRates> filteredAt;
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < kRates; ++i) {
      const double p = rates[i];
      const double roundTrip = bothWays ? 1 - (1 - p) * (1 - p) : p;
      threads.emplace_back([&dueAt, i, p, roundTrip] { dueAt[i] = follow(p, roundTrip); });
      threads.emplace_back([&filteredAt, i, roundTrip] { filteredAt[i] = follow(1.0, roundTrip); });
    }
  }
  for (size_t i = 0; i < kRates; ++i) {
    const double p = rates[i];
    const Outcome& due = dueAt[i];
    const Outcome& filtered = filteredAt[i];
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
