// The NAT test itself: three STUN bindings on one socket show how the NAT
// maps it, one or two probes show how it filters, and the two together give
// one of four NAT levels. This is the shell around the decisions of
// procedure.h, implementing the observation interfaces that it declares: the
// socket and its waits (detection_socket.h), the addresses of the servers,
// the probe client of one detection and the clock. Its progress goes to the
// DetectionProgress it is handed, which the driver shows on the terminal.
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
  // From binding 1 on, a refresh to Server A's first port whenever this much
  // time has passed since the last one, so that NATs with short idle timers
  // keep the mapping and Server A's permission while the detection waits.
  // The refreshes are also the round trips that tell the probes how lossy
  // the path is, and a 3-second window gives about 60 of them: enough that a
  // path which lost none of them lets two attempts judge the filtering with
  // a wrong verdict's chance below 1 in 10,000 at any loss (ICE paces its
  // checks as densely).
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
