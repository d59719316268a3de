// The diagnosis after a successful detection: the way out from the kernel,
// the gateway's port-mapping protocols asked side by side, a port mapping
// made there and tried from outside with one probe, a few extra bindings
// that show how the NAT hands out ports, the hole punch through the router
// (last, on the detection's own socket), and the findings, advice and grade
// that the rules of layers.h draw from all of it. No step can fail the run:
// a step that fails is a fact of the report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "diag/port_probes.h"
#include "diag/report.h"
#include "diag/router.h"
#include "nat/detect.h"
#include "nat/probe.h"

namespace diag {

// What the diagnosis talks to. The program always uses the defaults (the
// built-in servers and probe API); tests point them at a stand-in.
struct DiagnosisSettings {
  // The way out is the route towards Server A's first STUN port; Server B
  // sends the mapping's probe.
  nat::stunServer serverA = nat::servers[0];
  nat::stunServer serverB = nat::servers[1];
  nat::ProbeSettings probe;
  // All three protocols together, side by side.
  std::chrono::milliseconds routerBudget{1000};
  // The lease asked for the mapping.
  uint32_t leaseSeconds = kMappingLeaseSeconds;
  ExtraBindings::Timing bindingTiming;
  HairpinTiming hairpinTiming;
};

// `detectionSocket` is the detection's socket, kept open for the hole punch;
// without it the hole punch is not tried.
DiagnosisReport diagnoseAgainst(const nat::Result& result, base::UdpSocket* detectionSocket,
                                const DiagnosisSettings& settings);

// The diagnosis against the built-in servers and probe API. A mapping that it
// makes is removed before it returns.
DiagnosisReport Diagnose(const nat::Result& result, base::UdpSocket* detectionSocket);

}  // namespace diag
