// The detection procedure's decisions, free of I/O: which observation comes
// next, which row of the outcome table applies, which step lines are shown
// and what a failure says. The observations themselves (STUN bindings over
// the detection socket, probes ordered through the probe API) come through
// two small interfaces that detect.cpp implements; tests hand in fakes.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/ipv4_endpoint.h"
#include "nat/observation.h"
#include "nat/probe_attempts.h"
#include "nat/result.h"

namespace nat {

// How the NAT maps the detection socket, from what the three bindings saw.
enum class Mapping { kEndpointIndependent, kAddressDependent, kAddressAndPortDependent };

// Endpoint-independent when E1 = E2 = E3, address-dependent when only
// E1 = E2, otherwise address-and-port-dependent. E1 and E3 are never
// compared directly.
Mapping classifyMapping(const base::Ipv4Endpoint& e1, const base::Ipv4Endpoint& e2,
                        const base::Ipv4Endpoint& e3);

// The name that the mapping step shows: "Endpoint Independent", ...
const char* mappingName(Mapping mapping);

// The three bindings, in the order the procedure asks for them.
enum class BindingTarget { kServerAFirstPort, kServerASecondPort, kServerBFirstPort };

// Performs the STUN bindings of one detection, all from one socket.
class StunBindings {
 public:
  virtual ~StunBindings() = default;
  // Binding 1 comes first and precedes keepMappingAlive, so its observation
  // never reports a changed mapping.
  virtual Observation<base::Ipv4Endpoint> bind(BindingTarget target) = 0;
  // Called once, right after binding 1 answered with `mapped`: from now on
  // every wait keeps that mapping alive, with requests to binding 1's
  // server, and watches it.
  virtual void keepMappingAlive(const base::Ipv4Endpoint& mapped) = 0;
};

// Orders the probes of one detection and watches the socket for them.
class FilteringProbes {
 public:
  virtual ~FilteringProbes() = default;
  // Whether the probe's marker arrived at `target`, binding 1's endpoint,
  // after as many attempts as testFilteringReal makes for `purpose`.
  // kDifferentIp is sent from Server B's address, kDifferentPort from
  // another port of Server A.
  virtual Observation<bool> probe(ProbeMode mode, const base::Ipv4Endpoint& target,
                                  ProbePurpose purpose) = 0;
};

// One progress line of the detection: "[number/total] label detail", marked
// as passed or not.
struct StepEvent {
  int number;
  int total;
  std::string_view label;
  std::string_view detail;
  bool ok;
};

// Where the detection reports its progress; the driver shows it on the
// terminal. The texts are in the language current during the detection and
// are only valid during the call.
class DetectionProgress {
 public:
  virtual ~DetectionProgress() = default;
  virtual void section(std::string_view title) = 0;
  virtual void step(const StepEvent& event) = 0;
};

// Opens the detection's progress section. The shell calls it before it sets
// up anything, so that the section stands above any failure to do so.
void announceDetection(DetectionProgress& progress);

// Runs the procedure on the observations and reports each step. The Result's
// DurationMs is left at 0 for the shell, which knows the clock.
//
// The order: binding 1, binding 2, the different-IP probe, binding 3 and,
// under an endpoint-independent mapping whose different-IP marker did not
// arrive, the different-port probe. The different-IP probe runs while the
// socket has sent to Server A only: after binding 3 a datagram from Server
// B's address would no longer be unsolicited for an address-dependent
// filter. When bindings 1 and 2 already differ, the mapping cannot be
// endpoint-independent and that probe only fills the raw data.
base::Expected<Result> runDetectionProcedure(StunBindings& bindings, FilteringProbes& probes,
                                             DetectionProgress& progress);

}  // namespace nat
