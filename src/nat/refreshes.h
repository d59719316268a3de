// The refreshes that keep binding 1's mapping alive, free of I/O: when each
// falls due, which answers are theirs, and what they tell of the path.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipv4_endpoint.h"
#include "nat/observation.h"
#include "nat/stun.h"

namespace nat {

// Found in the chain of an error that ended a wait because a refresh answer
// reported another endpoint than binding 1's.
struct MappingChanged : base::ErrorDetail {
  MappingChanged(const base::Ipv4Endpoint& was, const base::Ipv4Endpoint& now)
      : before(was), after(now) {}
  base::Ipv4Endpoint before;
  base::Ipv4Endpoint after;
};

// One refresh as the outage rule reads it.
struct RefreshOutcome {
  std::chrono::steady_clock::time_point sent;
  bool answered = false;
};

// Whether the path may have been out between `from` and `to`, judged on the
// refreshes sent up to `judged`, `interval` apart: `runLength` of them
// unanswered in a row, or runLength + 1 intervals without one.
bool outageAmong(std::span<const RefreshOutcome> refreshes,
                 std::chrono::steady_clock::duration interval, int runLength,
                 std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to,
                 std::chrono::steady_clock::time_point judged);

// The refreshes sent up to `until`, answered or lost, leaving out every run
// of `runLength` or more lost in a row (an outage).
LossTally tallyOutsideOutages(std::span<const RefreshOutcome> refreshes, int runLength,
                              std::chrono::steady_clock::time_point until);

// The shortest run of lost refreshes that counts as an outage on a path that
// otherwise loses as `loss` says: kOutageRefreshes, up to kLongestOutageRun
// where independent loss would make such runs in more than one window
// (kRefreshesPerWindow refreshes) in 100,000.
inline constexpr int kOutageRefreshes = 5;
inline constexpr int kLongestOutageRun = 9;
inline constexpr int kRefreshesPerWindow = 80;
int outageRunLength(const LossTally& loss);

class Refreshes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    // Where the refreshes go (binding 1's server) and what it answered.
    base::Ipv4Endpoint server;
    base::Ipv4Endpoint mapped;
    std::chrono::milliseconds interval;
    // The longest a refresh's answer is waited for before it counts as lost.
    std::chrono::milliseconds settle;
    // When binding 1 was sent: the first refresh is due an interval later.
    Clock::time_point lastSent;
  };

  explicit Refreshes(const Settings& settings)
      : settings_(settings), nextDue_(settings.lastSent + settings.interval) {}

  const Settings& settings() const { return settings_; }
  Clock::time_point nextDue() const { return nextDue_; }

  // Whether a refresh falls due at `now`; if so, the next one falls due an
  // interval from now (not from the missed due time: no burst after a late
  // wake-up), whether or not this one goes out.
  bool takeDue(Clock::time_point now);
  // The refresh due has gone out at `now` carrying `id`.
  void sent(const TransactionId& id, Clock::time_point now);
  // Whether a datagram read at `now` answers one of the refreshes (and so is
  // theirs, even when it does not parse).
  bool claim(std::span<const uint8_t> datagram, const base::Ipv4Endpoint& source,
             Clock::time_point now);

  // Once an answer reported another endpoint than binding 1's:
  // "E1 → the other endpoint", with a MappingChanged detail.
  std::optional<base::Error> mappingChanged() const;
  bool changed() const { return changedTo_.has_value(); }

  // The run of lost refreshes that counts as an outage at `now`.
  int outageRun(Clock::time_point now) const;
  // The longest outage that leaves fewer than outageRun refreshes lost in a
  // row: orders this far apart never lose their markers to one outage unseen.
  Clock::duration unseenOutage(Clock::time_point now) const {
    return outageRun(now) * settings_.interval;
  }
  // How long after its sending a refresh counts in lossSoFar: three of the
  // slowest round trips, within 500 ms and `settle`.
  Clock::duration settlingTime() const;
  // How long after a moment the refreshes up to it can be judged: three of
  // the round trips that three in four answers beat, within 10 ms and
  // `settle`.
  Clock::duration evidenceDelay() const;

  // The refreshes settled at `now`, outside outages. The caller asks right
  // after a wait that read until its deadline, so no answer in time is unread.
  LossTally lossSoFar(Clock::time_point now) const;
  // The refreshes sent evidenceDelay() (at least 500 ms, or `settle` if
  // shorter) before `now`, outside outages: for planning, never a verdict.
  LossTally recentLoss(Clock::time_point now) const;
  // Whether a refresh sent up to `until` went unanswered, judged at `now`.
  bool anyUnanswered(Clock::time_point until, Clock::time_point now) const;
  // Whether the path may have been out between `from` and `to` (outageAmong),
  // judged at `now`, which should be evidenceDelay() after `to` at least.
  bool mayHaveBeenOut(Clock::time_point from, Clock::time_point to, Clock::time_point now) const;

 private:
  struct Refresh {
    TransactionId id;
    Clock::time_point sent;
    bool answered = false;
    Clock::time_point answeredAt;
  };

  std::optional<Clock::duration> longestRoundTrip() const;
  std::vector<RefreshOutcome> outcomes() const;

  Settings settings_;
  Clock::time_point nextDue_;
  std::vector<Refresh> sent_;
  std::optional<base::Ipv4Endpoint> changedTo_;
};

}  // namespace nat
