// The NAT test itself: the I/O shell around the decisions of procedure.h, on
// one socket, the servers' addresses, one probe client and the clock.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/udp_socket.h"
#include "nat/binding.h"
#include "nat/probe.h"
#include "nat/procedure.h"
#include "nat/result.h"

namespace nat {

// Server A (bindings 1 and 2, the different-port probe) and Server B
// (binding 3, the different-IP probe), in this order.
extern const std::vector<stunServer> servers;

// Everything a detection talks to and waits for. The program always uses the
// defaults (the built-in servers and probe API, and the protocol's waits);
// tests point them at a local stand-in and shorten the waits.
struct DetectionSettings {
  // Server A first, then Server B. Server A needs two STUN ports, Server B one.
  std::vector<stunServer> servers = nat::servers;
  ProbeSettings probe;
  BindingTiming binding;
  // From binding 1 on, a refresh to Server A's first port this often, which
  // keeps the mapping alive and counts the path's round trips.
  std::chrono::milliseconds refreshInterval{50};
};

// Runs one detection against the servers and probe API that `settings` names.
// Each call opens its own socket (and so uses a new local port), which is
// closed again on every way out, and has its own probe client. With `kept`,
// a detection that succeeds hands its socket over there instead, with the
// NAT's mapping of it still fresh, for what comes after it.
base::Expected<nat::Result> detectAgainst(const DetectionSettings& settings,
                                          DetectionProgress& progress,
                                          std::optional<base::UdpSocket>* kept = nullptr);

// One detection against the built-in servers and probe API.
base::Expected<nat::Result> Detect(DetectionProgress& progress,
                                   std::optional<base::UdpSocket>* kept = nullptr);

}  // namespace nat
