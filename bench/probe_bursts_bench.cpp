// What the rule of attempts does when packets are lost together: a
// simulation of whole probes on a path with outages (every packet lost for
// a while, now and then) beside independent loss, with the detection's own
// rule (nat::ordersToAddNow, nat::ordersForNextAttempt,
// nat::attemptsToJudgeFiltering) and its outage rule (nat::outageAmong), and
// for comparison the rule of one order per window that counts every miss.
//
// The model: outages of a length drawn evenly from [min, max] seconds, the
// gaps between them from [gapMin, gapMax], on the way in only or on both ways
// at once; besides, every packet is lost with chance p. Round trips take
// 20 ms. A refresh goes out every 50 ms from 1 s before the first order.
// An order's request waits for an outage on the way out to end; the probe
// server sends the marker when the request arrives; the answer comes once the
// way in is open again. The program's rule places what the round trips ask
// for from the first attempt on, one spacing apart (250 ms, or the outage
// run of nat::outageRunLength in refreshes, if longer), and from 500 ms
// after an attempt's last order asks every 50 ms for more, as the detection
// does; both of its views of the round trips wait 500 ms, as they do on a
// quick path. A marker that is due is lost in an outage on the way
// in or by chance; the wrong verdict is a probe that ends with "no marker"
// when its marker was due. Each probe starts at a random point of the
// outages' course.
//
//   probe_bursts_bench [--probes N] [--seed S] [--setting INDEX]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "nat/probe_attempts.h"
#include "nat/refreshes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRoundTripS = 0.02;
constexpr double kIntervalS = 0.05;
constexpr double kWindowS = 3.0;
constexpr double kPauseS = 0.2;
constexpr double kSpacingS = 0.25;
constexpr double kOverdueS = 0.5;
constexpr double kSettleS = 0.5;
constexpr double kEvidenceS = 3 * kRoundTripS;
constexpr double kLegacySettleS = 2.0;
// How often a window asks the rule whether to add orders.
constexpr double kCheckS = 0.05;

struct Setting {
  const char* name = "";
  double p = 0;  // independent loss per packet, each way
  // Seconds; outageMax 0 for no outages.
  double outageMin = 0;
  double outageMax = 0;
  double gapMin = 0;
  double gapMax = 0;
  bool bothWays = false;  // outages on the way out too
};

// The outages of one path, as [start, end) intervals from -10 s on.
struct Outages {
  std::vector<std::pair<double, double>> spans;
  bool bothWays = false;
  bool inAt(double t) const {
    return std::ranges::any_of(spans, [t](const auto& s) { return s.first <= t && t < s.second; });
  }
  bool outAt(double t) const { return bothWays && inAt(t); }
  // The first moment from t on when the way in (or out) is open.
  double openFrom(double t, bool inward) const {
    for (const auto& span : spans) {
      if (span.first <= t && t < span.second && (inward || bothWays)) t = span.second;
    }
    return t;
  }
};

struct Simulation {
  Setting setting;
  std::mt19937_64 rng;
  bool legacy = false;

  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  Outages draw() {
    Outages outages{.spans = {}, .bothWays = setting.bothWays};
    if (setting.outageMax <= 0) return outages;
    // A random point of the course: the first outage starts somewhere in a
    // gap's length before -10 s.
    double t = -10.0 - uniform(0, setting.gapMax + setting.outageMax);
    while (t < 60.0) {
      t += uniform(setting.gapMin, setting.gapMax);
      const double length = uniform(setting.outageMin, setting.outageMax);
      outages.spans.emplace_back(t, t + length);
      t += length;
    }
    return outages;
  }

  // One probe whose marker is due (due) or filtered; true when it ended with
  // "no marker". `orders` gets the orders made, `seconds` the time taken.
  bool probe(bool due, int& orders, double& seconds, bool& gaveUp) {
    const Outages outages = draw();
    // Refreshes from 1 s before the first order, decided ahead: sent at
    // their time, answered unless either way lost them.
    struct Refresh {
      double sent;
      bool answered;
    };
    std::vector<Refresh> refreshes;
    for (int tick = 0; tick < 1220; ++tick) {
      const double t = -1.0 + tick * kIntervalS;
      const bool out = outages.outAt(t) || chance(setting.p);
      const bool in = outages.inAt(t + kRoundTripS) || chance(setting.p);
      refreshes.push_back({t, !out && !in});
    }
    const Clock::time_point zero{};
    auto at = [&](double t) {
      return zero +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t + 100));
    };
    // What the detection knows at `now`: the refreshes sent by then, each
    // answered once its answer has come. Kept once, and read as a prefix in
    // which only the latest refresh can still await its answer.
    std::vector<nat::RefreshOutcome> known;
    known.reserve(refreshes.size());
    for (const Refresh& r : refreshes) known.push_back({at(r.sent), r.answered});
    std::vector<nat::RefreshOutcome> view;
    auto seenAt = [&](double now) {
      const auto sentBy = std::ranges::upper_bound(refreshes, now, {}, &Refresh::sent);
      const auto count = static_cast<size_t>(sentBy - refreshes.begin());
      view.assign(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(count));
      for (size_t i = count; i > 0; --i) {
        if (refreshes[i - 1].sent + kRoundTripS <= now) break;
        view[i - 1].answered = false;
      }
      return std::span<const nat::RefreshOutcome>(view);
    };
    // The run of lost refreshes that the program reads as an outage at `now`.
    auto runAt = [&](double now) {
      return nat::outageRunLength(
          nat::tallyOutsideOutages(seenAt(now), nat::kOutageRefreshes, at(now - kSettleS)));
    };
    // The round trips counted `settle` before `now`; the one-order rule
    // counts the runs of an outage too.
    auto tallyAt = [&](double now, double settle) {
      if (!legacy) {
        const int run = runAt(now);
        return nat::tallyOutsideOutages(seenAt(now), run, at(now - settle));
      }
      nat::LossTally tally;
      for (const nat::RefreshOutcome& r : seenAt(now)) {
        if (r.sent > at(now - settle)) break;
        if (r.answered) {
          ++tally.answered;
        } else {
          ++tally.lost;
        }
      }
      return tally;
    };
    auto outageBetween = [&](double from, double to, double now) {
      const int run = runAt(now);
      return nat::outageAmong(seenAt(now), std::chrono::milliseconds(50), run, at(from), at(to),
                              at(now - kEvidenceS));
    };
    // One order at `t`: when its answer comes, and whether its marker does.
    struct Order {
      double sent, answered;
      bool markerCame;
    };
    auto order = [&](double t) {
      const double atServer = outages.openFrom(t, false) + kRoundTripS / 2;
      const bool markerCame =
          due && !outages.inAt(atServer + kRoundTripS / 2) && !chance(setting.p);
      const double answered = outages.openFrom(atServer + kRoundTripS / 2, true);
      return Order{t, answered, markerCame};
    };

    int made = 0;
    int misses = 0;
    double t = 0;
    int next = 1;
    if (!legacy) {
      next = nat::ordersForNextAttempt(tallyAt(0, kSettleS), tallyAt(0, kSettleS), 0, 0);
    }
    for (;;) {
      std::vector<Order> placed;
      const double spacing = legacy ? kSpacingS : std::max(kSpacingS, runAt(t) * kIntervalS);
      double lastSent = -1e9;
      double lastAnswer = t;
      // Each order after the spacing since the one before, once that one's
      // answer has come.
      auto place = [&](double when) {
        when = std::max({when, lastSent + spacing, lastAnswer});
        const Order placedNow = order(when);
        placed.push_back(placedNow);
        lastSent = when;
        lastAnswer = placedNow.answered;
        ++made;
      };
      for (int i = 0; i < next; ++i) place(t);
      auto firstMarker = [&]() {
        double first = 1e9;
        for (const Order& o : placed) {
          if (o.markerCame) first = std::min(first, o.answered);
        }
        return first;
      };
      if (!legacy) {
        const int before = made - next;
        double check = lastAnswer + kOverdueS;
        while (firstMarker() > check && check < lastAnswer + kWindowS) {
          const int underWay = made - before;
          const int add = nat::ordersToAddNow(tallyAt(check, kSettleS), tallyAt(check, kSettleS),
                                              misses, before, underWay);
          for (int i = 0; i < add; ++i) place(check);
          check = add > 0 ? lastAnswer + kOverdueS : check + kCheckS;
        }
      }
      const double windowEnd = lastAnswer + kWindowS;
      if (firstMarker() <= windowEnd) {
        orders = made;
        seconds = firstMarker();
        return false;
      }
      const double judged = windowEnd + kEvidenceS;
      const nat::LossTally settled = tallyAt(judged, legacy ? kLegacySettleS : kSettleS);
      // As the detection's attempts judge it: any refresh without an answer.
      const auto seen = seenAt(judged);
      const bool lossSeen = std::ranges::any_of(seen, [&](const nat::RefreshOutcome& r) {
        return !r.answered && r.sent <= at(judged - kEvidenceS);
      });
      for (const Order& o : placed) {
        if (!legacy && lossSeen && outageBetween(o.sent, windowEnd, judged)) continue;
        ++misses;
      }
      const int needed = nat::attemptsToJudgeFiltering(settled);
      if (misses >= needed) {
        orders = made;
        seconds = windowEnd;
        return true;
      }
      if (made >= nat::kMaxProbeAttempts) {
        // The program's rule waits for round trips, as long as eight
        // attempts of one order each would have taken.
        double now = judged;
        const double budget = nat::kMaxProbeAttempts * (kWindowS + kPauseS);
        while (!legacy && now < budget) {
          now += kPauseS;
          if (misses >= nat::attemptsToJudgeFiltering(tallyAt(now, kSettleS))) {
            orders = made;
            seconds = now;
            return true;
          }
        }
        orders = made;
        seconds = now;
        gaveUp = true;
        return false;
      }
      next = legacy ? 1
                    : nat::ordersForNextAttempt(settled, tallyAt(judged, kEvidenceS), misses, made);
      t = judged + kPauseS;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  long probes = 200000;
  unsigned long long seed = 20270104;
  int only = -1;  // one setting of the table, by its index
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--probes") == 0) probes = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--setting") == 0)
      only = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
  }
  const Setting settings[] = {
      {"no outages, 0.5 % each way", 0.005, 0, 0, 0, 0, false},
      {"no outages, 1 % each way", 0.01, 0, 0, 0, 0, false},
      {"no outages, 5 % each way", 0.05, 0, 0, 0, 0, false},
      {"no outages, 10 % each way", 0.10, 0, 0, 0, 0, false},
      {"no outages, 20 % each way", 0.20, 0, 0, 0, 0, false},
      {"outages 0.5-4 s every 2-8 s, way in", 0, 0.5, 4, 2, 8, false},
      {"outages 0.5-4 s every 2-8 s, both ways", 0, 0.5, 4, 2, 8, true},
      {"the same and 1 % each way", 0.01, 0.5, 4, 2, 8, true},
      {"outages 0.5-1 s every 1-3 s, way in", 0, 0.5, 1, 1, 3, false},
      {"outages 2-4 s every 1-2 s, way in", 0, 2, 4, 1, 2, false},
  };
  std::printf("%ld probes per cell, seed %llu\n\n", probes, seed);
  std::printf(
      "| path | rule | marker due: wrong verdicts | gave up | marker filtered: orders | time (s, "
      "mean) | median | gave up |\n|---|---|---|---|---|---|---|---|\n");
  int index = -1;
  for (const Setting& setting : settings) {
    ++index;
    if (only >= 0 && index != only) continue;
    for (const bool legacy : {true, false}) {
      Simulation sim{.setting = setting, .rng = std::mt19937_64(seed), .legacy = legacy};
      long wrong = 0, dueGaveUp = 0, filteredGaveUp = 0, ended = 0;
      double ordersSum = 0, secondsSum = 0;
      std::vector<double> times;
      for (long i = 0; i < probes; ++i) {
        int orders = 0;
        double seconds = 0;
        bool gaveUp = false;
        if (sim.probe(true, orders, seconds, gaveUp)) ++wrong;
        if (gaveUp) ++dueGaveUp;
        gaveUp = false;
        sim.probe(false, orders, seconds, gaveUp);
        if (gaveUp) {
          ++filteredGaveUp;
        } else {
          ++ended;
          ordersSum += orders;
          secondsSum += seconds;
          times.push_back(seconds);
        }
      }
      const auto share = [&](long count) {
        return static_cast<double>(count) / static_cast<double>(probes);
      };
      const double ends = static_cast<double>(ended);
      std::ranges::sort(times);
      const double median = times.empty() ? 0.0 : times[times.size() / 2];
      std::printf("| %s | %s | %ld (%.1e) | %.4f | %.2f | %.2f | %.2f | %.4f |\n", setting.name,
                  legacy ? "one order a window" : "the program's", wrong, share(wrong),
                  share(dueGaveUp), ended ? ordersSum / ends : 0.0, ended ? secondsSum / ends : 0.0,
                  median, share(filteredGaveUp));
    }
  }
  return 0;
}
