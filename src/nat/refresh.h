// Keeps the detection socket's NAT mapping, and the permission for Server A's
// address, alive while a detection waits. Some NATs forget an idle UDP
// mapping after a few seconds; without traffic during the probes' listening
// windows the last binding would then meet a new mapping (read as an
// address-dependent one) and a lapsed permission would turn address-dependent
// filtering into port-dependent filtering. So every wait of a detection on
// its socket goes through the refresher, which sends a Binding request to the
// one server endpoint that binding 1 used whenever the interval has passed,
// and checks each answer against binding 1's endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/udp_socket.h"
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

class MappingRefresher {
 public:
  using Clock = base::UdpSocket::Clock;

  // `server` is the endpoint that binding 1 asked at `lastSent` and `mapped`
  // what it answered.
  MappingRefresher(base::UdpSocket& socket, const base::Ipv4Endpoint& server,
                   const base::Ipv4Endpoint& mapped, std::chrono::milliseconds interval,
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

  // Once a refresh answer has reported another endpoint than binding 1's:
  // "E1 → the other endpoint", with a MappingChanged detail.
  std::optional<base::Error> mappingChanged() const;

 private:
  void refreshIfDue(Clock::time_point now);
  // Whether the datagram is an answer to one of the refreshes; checks it
  // against binding 1's endpoint when it is.
  bool claim(std::span<const uint8_t> datagram, const base::Ipv4Endpoint& source);

  base::UdpSocket& socket_;
  base::Ipv4Endpoint server_;
  base::Ipv4Endpoint mapped_;
  std::chrono::milliseconds interval_;
  Clock::time_point nextDue_;
  // Every refresh carries its own ID; a detection sends at most about one a
  // second for about a minute, so all of them are kept.
  std::vector<TransactionId> sent_;
  std::optional<base::Ipv4Endpoint> changedTo_;
};

// A read through the refresher when there is one, straight from the socket
// otherwise.
base::Expected<base::UdpSocket::Received> receiveKeepingAlive(base::UdpSocket& socket,
                                                              MappingRefresher* refresher,
                                                              std::span<uint8_t> buffer);

}  // namespace nat
