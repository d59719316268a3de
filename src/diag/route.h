// The way out towards an address, as the kernel would route it: the gateway
// (none when the address is on a link of this machine) and the source address
// that a socket bound to the wildcard address would send from. It is asked
// over rtnetlink, so no datagram leaves the machine. The kernel's answer is
// still read as outside input: every length is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "diag/address.h"

namespace diag {

struct Route {
  // The next hop; none when the destination is on a link of this machine.
  std::optional<Ipv4Address> gateway;
  Ipv4Address source{};
  // The interface that the route leaves by.
  uint32_t interfaceIndex = 0;

  bool operator==(const Route&) const = default;
};

// Asks the kernel of this network namespace, waiting at most a second.
base::Expected<Route> routeTowards(const Ipv4Address& destination);

// The RTM_GETROUTE request for one IPv4 destination, and the reading of the
// kernel's answer to it (one datagram, only the bytes received). Exposed for
// the tests and the fuzz target.
std::vector<uint8_t> buildRouteRequest(const Ipv4Address& destination, uint32_t sequence);
base::Expected<Route> parseRouteReply(std::span<const uint8_t> datagram, uint32_t sequence);

}  // namespace diag
