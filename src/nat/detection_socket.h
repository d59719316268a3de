// The detection's one socket, and every wait of the detection on it.
//
// Some NATs forget an idle UDP mapping, or the permission for a remote
// address, after a few seconds. So once binding 1 has an answer, every wait
// of a detection (a binding's, a listening window's, the pause between two
// probe attempts, a probe order's HTTPS exchange) sends a Binding request to
// the server endpoint that binding 1 used whenever the interval has passed,
// and checks each answer against binding 1's endpoint. Everything that waits
// does so through a DetectionSocket, and the detection hands it a plain one
// before binding 1 and the MappingRefresher from then on, so no caller asks
// which it has. The refreshes also measure the path: each is a round trip,
// answered or lost, and together with the bindings' own attempts they tell
// the probes how lossy the path is (see probe_attempts.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/udp_socket.h"
#include "nat/observation.h"
#include "nat/stun.h"

namespace nat {

// Found in the chain of an error that ended a wait because a refresh answer
// reported another endpoint than binding 1: the operation that waited must
// stop at once, and the detection reports the change instead of its outcome.
struct MappingChanged : base::ErrorDetail {
  MappingChanged(const base::Ipv4Endpoint& was, const base::Ipv4Endpoint& now)
      : before(was), after(now) {}
  base::Ipv4Endpoint before;
  base::Ipv4Endpoint after;
};

// A round trip of the path as the rule of attempts counts it.
enum class RoundTrip { kAnswered, kLost };

// What an operation of a detection does on the socket: send, read until a
// deadline, sleep, and wait for something else meanwhile. It is also where
// the round trips of the path are counted: a binding's attempts as the
// binding reports them, the refreshes as the socket sees them.
class DetectionSocket {
 public:
  using Clock = base::UdpSocket::Clock;

  virtual ~DetectionSocket() = default;

  // One attempt of a binding, counted at once.
  virtual void countBindingAttempt(RoundTrip roundTrip) = 0;
  // The round trips whose outcome is known at `now`.
  virtual LossTally lossSoFar(Clock::time_point now) const = 0;
  // The same with the latest round trips judged sooner: for planning how
  // many orders an attempt places, never for a verdict.
  virtual LossTally recentLoss(Clock::time_point now) const = 0;

  virtual base::Status sendTo(const base::Ipv4Endpoint& destination,
                              std::span<const uint8_t> datagram) = 0;

  // Reads one datagram for the caller, waiting at most until `deadline`;
  // then fails with an error for which base::isTimeout() is true.
  virtual base::Expected<base::UdpSocket::Received> receiveUntil(std::span<uint8_t> buffer,
                                                                 Clock::time_point deadline) = 0;

  // Sleeps until `until`. Datagrams stay in the receive queue for the next
  // reader.
  virtual void sleepUntil(Clock::time_point until) = 0;

  // Called again and again while the operation waits outside the socket,
  // such as for a probe order's HTTPS exchange. Reads nothing: datagrams
  // wait in the receive queue for the next reader.
  virtual void whileWaitingElsewhere() = 0;
};

// The socket's waits before there is a mapping to keep alive.
class PlainDetectionSocket final : public DetectionSocket {
 public:
  explicit PlainDetectionSocket(base::UdpSocket& socket) : socket_(socket) {}

  base::Status sendTo(const base::Ipv4Endpoint& destination,
                      std::span<const uint8_t> datagram) override {
    return socket_.sendTo(destination, datagram);
  }
  base::Expected<base::UdpSocket::Received> receiveUntil(std::span<uint8_t> buffer,
                                                         Clock::time_point deadline) override {
    return socket_.receiveFrom(buffer, deadline);
  }
  void sleepUntil(Clock::time_point until) override;
  void whileWaitingElsewhere() override {}

  void countBindingAttempt(RoundTrip roundTrip) override;
  LossTally lossSoFar(Clock::time_point /*now*/) const override { return bindingAttempts_; }
  LossTally recentLoss(Clock::time_point /*now*/) const override { return bindingAttempts_; }

 private:
  base::UdpSocket& socket_;
  LossTally bindingAttempts_;
};

// One refresh as the outage rule reads it.
struct RefreshOutcome {
  std::chrono::steady_clock::time_point sent;
  bool answered = false;
};

// The outage rule of MappingRefresher::mayHaveBeenOut on refreshes in the
// order they were sent, `interval` apart: true when `runLength` of those sent
// up to `judged` go unanswered in a row, the last of them sent no earlier
// than an interval before `from` and the first no later than `to`, or when
// within that time no refresh was sent for as long as such a run keeps the
// path unseen (runLength + 1 intervals).
bool outageAmong(std::span<const RefreshOutcome> refreshes,
                 std::chrono::steady_clock::duration interval, int runLength,
                 std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to,
                 std::chrono::steady_clock::time_point judged);

// The round trips of `refreshes` sent up to `until` that the rule of attempts
// counts: each answered or lost, except those in a run of `runLength` or more
// lost in a row. Such a run is an outage, and a window with an outage counts
// no miss (outageAmong), so what its refreshes lost says nothing about the
// loss that misses do count under; loss that is independent from packet to
// packet rarely makes such runs.
LossTally tallyOutsideOutages(std::span<const RefreshOutcome> refreshes, int runLength,
                              std::chrono::steady_clock::time_point until);

// The shortest run of refreshes lost in a row that counts as an outage on a
// path that otherwise loses its round trips as `loss` (a tally of runs
// shorter than kOutageRefreshes) says: kOutageRefreshes where independent
// loss at the rate the path may have (lossUpperBound, as if a window had
// been counted at least) makes such a run in less than one window in 100,000 (a
// window being kRefreshesPerWindow refreshes), more where it would make one
// more often, up to kLongestOutageRun, which every outage of half a second
// still makes. A run read as an outage for no reason costs a window's
// misses: on a path that loses a fifth of its round trips, runs of five come
// in about one window in fifty, runs of nine in one in 30,000.
inline constexpr int kOutageRefreshes = 5;
inline constexpr int kLongestOutageRun = 9;
inline constexpr int kRefreshesPerWindow = 80;
int outageRunLength(const LossTally& loss);

// The socket's waits from binding 1 on: each of them sends a refresh to
// `server` (the endpoint that binding 1 asked, at `lastSent`, and that
// answered `mapped`) whenever `interval` has passed since the last one, and
// keeps the answers to them for itself. A refresh whose answer has not come
// `settle` after it was sent counts as lost. The bindings' attempts stay
// counted by the plain socket that waited before it, whose I/O it uses.
class MappingRefresher final : public DetectionSocket {
 public:
  struct Settings {
    base::Ipv4Endpoint server;
    base::Ipv4Endpoint mapped;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds settle;
    Clock::time_point lastSent;
  };

  MappingRefresher(PlainDetectionSocket& plain, const Settings& settings)
      : plain_(plain), settings_(settings), nextDue_(settings.lastSent + settings.interval) {}

  base::Status sendTo(const base::Ipv4Endpoint& destination,
                      std::span<const uint8_t> datagram) override {
    return plain_.sendTo(destination, datagram);
  }
  // Wakes for each refresh that falls due meanwhile. Fails with
  // mappingChanged() once an answer reports another endpoint.
  base::Expected<base::UdpSocket::Received> receiveUntil(std::span<uint8_t> buffer,
                                                         Clock::time_point deadline) override;
  void sleepUntil(Clock::time_point until) override;
  // Sends the refresh that falls due now, if any: the wait outside may take
  // longer than a NAT keeps an idle mapping.
  void whileWaitingElsewhere() override { refreshIfDue(Clock::now()); }

  // The run of lost refreshes that counts as an outage at `now`
  // (outageRunLength of the refreshes' loss so far).
  int outageRun(Clock::time_point now) const;

  // How long an outage can be and still leave fewer refreshes lost in a row
  // than outageRun: orders placed at least this far apart never lose their
  // markers to the same outage unseen.
  Clock::duration unseenOutage(Clock::time_point now) const {
    return outageRun(now) * settings_.interval;
  }

  void countBindingAttempt(RoundTrip roundTrip) override { plain_.countBindingAttempt(roundTrip); }

  // The bindings' attempts and the refreshes whose outcome is known at
  // `now`, outside outages (tallyOutsideOutages with outageRun): each sent
  // at least three of the slowest round trips so far earlier (at least
  // 500 ms, at most `settle`; `settle` before any answer), answered when its
  // answer has been read by then. A refresh sent later is left out whether
  // answered or not, so that quick answers are not counted before lost
  // requests can be. The caller asks right after a wait that read until its
  // deadline, so no answer that came in time is still unread.
  LossTally lossSoFar(Clock::time_point now) const override;

  // Once a refresh answer has reported another endpoint than binding 1's:
  // "E1 → the other endpoint", with a MappingChanged detail.
  std::optional<base::Error> mappingChanged() const;

  // How long after its sending a refresh counts in lossSoFar.
  Clock::duration settlingTime() const;

  // How long after a moment the refreshes sent up to it can be judged:
  // three times the round trip that three in four answered refreshes beat,
  // at least 10 ms and at most `settle`; `settle` before any answer.
  Clock::duration evidenceDelay() const;

  // The bindings' attempts and every refresh sent evidenceDelay() (at least
  // 500 ms, or `settle` if shorter) before `now` or earlier, answered or not
  // by now, outside outages: a quicker view than lossSoFar.
  LossTally recentLoss(Clock::time_point now) const override;

  // Whether a binding attempt went unanswered, or a refresh sent up to
  // `until` (judged at `now`, as mayHaveBeenOut judges).
  bool anyUnanswered(Clock::time_point until, Clock::time_point now) const;

  // Whether the path may have been out at some time between `from` and
  // `to`, as the refreshes sent then tell at `now`: outageRun of them in a
  // row without an answer, or a stretch as long without a refresh sent. A
  // refresh sent less than evidenceDelay() before `now` is not judged, so
  // `now` should be at least that long after `to`.
  bool mayHaveBeenOut(Clock::time_point from, Clock::time_point to, Clock::time_point now) const;

 private:
  struct Refresh {
    TransactionId id;
    Clock::time_point sent;
    bool answered = false;
    Clock::time_point answeredAt;
  };

  void refreshIfDue(Clock::time_point now);
  std::optional<Clock::duration> longestRoundTrip() const;
  std::vector<RefreshOutcome> outcomes() const;
  // Whether the datagram answers one of the refreshes; checks it against
  // binding 1's endpoint when it does.
  bool claim(std::span<const uint8_t> datagram, const base::Ipv4Endpoint& source);

  PlainDetectionSocket& plain_;
  Settings settings_;
  Clock::time_point nextDue_;
  std::vector<Refresh> sent_;
  std::optional<base::Ipv4Endpoint> changedTo_;
};

}  // namespace nat
