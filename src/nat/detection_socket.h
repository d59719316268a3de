// The detection's one socket, and every wait of the detection on it.
//
// Some NATs forget an idle UDP mapping, or the permission for a remote
// address, after a few seconds. So from binding 1 on every wait of a
// detection (a binding's, a listening window's, the pause between two probe
// attempts) goes through the DetectionSocket, which sends a Binding request to
// the server endpoint that binding 1 used whenever the interval has passed,
// and checks each answer against binding 1's endpoint. These requests also
// measure the path: each is a round trip, answered or lost, and together
// with the bindings' own attempts they tell the probes how lossy the path is
// (see probe_attempts.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/udp_socket.h"
#include "nat/probe_attempts.h"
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

class DetectionSocket {
 public:
  using Clock = base::UdpSocket::Clock;

  explicit DetectionSocket(base::UdpSocket& socket) : socket_(socket) {}

  // For sending and for the read deadline.
  base::UdpSocket& udp() { return socket_; }

  // From now on, every wait sends a refresh to `server` (the endpoint that
  // binding 1 asked at `lastSent` and that answered `mapped`) whenever
  // `interval` has passed since the last one. A refresh whose answer has not
  // come `settle` after it was sent counts as lost.
  void keepMappingAlive(const base::Ipv4Endpoint& server, const base::Ipv4Endpoint& mapped,
                        std::chrono::milliseconds interval, std::chrono::milliseconds settle,
                        Clock::time_point lastSent);

  // Reads one datagram for the caller, waiting at most until the socket's
  // read deadline (or for good without one), as UdpSocket::receiveFrom does.
  // Meanwhile it sends the refreshes that fall due and keeps the answers to
  // them for itself. Fails with mappingChanged() once an answer reports
  // another endpoint.
  base::Expected<base::UdpSocket::Received> receiveFrom(std::span<uint8_t> buffer);

  // Sleeps until `until`, sending the refreshes that fall due. Datagrams stay
  // in the receive queue for the next reader.
  void sleepUntil(Clock::time_point until);

  // Sends the refresh that falls due now, if any, and reads nothing: for a
  // wait outside the socket, such as a probe order's HTTPS exchange, which
  // may take longer than a NAT keeps an idle mapping. The answers wait in
  // the receive queue for the next reader.
  void refreshIfDue() { refreshIfDue(Clock::now()); }

  // One attempt of a binding has ended, answered or with its wait run out.
  void countBindingAttempt(bool answered);

  // The round trips so far whose outcome is known at `now`: every binding
  // attempt, and each refresh sent at least `settle` earlier, answered when
  // its answer has been read by then. A refresh sent later is left out
  // whether answered or not, so that quick answers are not counted before
  // lost requests can be. The caller asks right after a wait that read
  // until its deadline, so no answer that came in time is still unread.
  LossTally lossSoFar(Clock::time_point now) const;

  // Once a refresh answer has reported another endpoint than binding 1's:
  // "E1 → the other endpoint", with a MappingChanged detail.
  std::optional<base::Error> mappingChanged() const;

 private:
  struct Refresh {
    TransactionId id;
    Clock::time_point sent;
    bool answered = false;
  };
  struct Watch {
    base::Ipv4Endpoint server;
    base::Ipv4Endpoint mapped;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds settle;
    Clock::time_point nextDue;
    std::vector<Refresh> sent;
    std::optional<base::Ipv4Endpoint> changedTo;
  };

  void refreshIfDue(Clock::time_point now);
  // Whether the datagram answers one of the refreshes; checks it against
  // binding 1's endpoint when it does.
  bool claim(std::span<const uint8_t> datagram, const base::Ipv4Endpoint& source);

  base::UdpSocket& socket_;
  std::optional<Watch> watch_;
  LossTally bindingAttempts_;
};

}  // namespace nat
