// How the NAT hands out public ports, read from the detection's bindings and
// a few extra ones: whether it kept the local port, what changed between the
// bindings when the mapping is not endpoint-independent, and the pattern of
// the ports that it gives new mappings. Free of I/O: handed what the bindings
// saw, it gives the rules' verdicts.
//
// The pattern is read from the new mappings in the order the NAT made them
// (binding 1's; bindings 2 and 3 when they differ from those before; then
// one binding from each of a few fresh sockets). A delta is the mapped port
// of one entry minus that of the entry before, when both were answered; an
// unanswered entry breaks the chain. The first rule that holds names it:
//
// | pattern | when |
// |---|---|
// | kPreserved | at least 4 answered entries, each mapped port its socket's local port |
// | kSequential | at least 4 deltas equal one step s, s != 0 |
// | kRandom | at least 4 deltas, and no value shared by 3 or more of them |
// | kNoPattern | otherwise: too few answers, or a mix that no rule reads |
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/ipv4_endpoint.h"

namespace diag {

// What changed between the detection's three mapped endpoints.
enum class BindingChange { kNone, kPort, kAddress, kAddressAndPort };

// E2 and E3 against E1; kNone when all three are the same endpoint.
BindingChange changeBetween(const base::Ipv4Endpoint& e1, const base::Ipv4Endpoint& e2,
                            const base::Ipv4Endpoint& e3);

enum class PortPattern { kNotMeasured, kPreserved, kSequential, kRandom, kNoPattern };

// One new mapping: its socket's local port, and the endpoint that the NAT gave
// it (nothing when the binding got no answer).
struct NewMapping {
  uint16_t localPort = 0;
  std::optional<base::Ipv4Endpoint> mapped;

  bool operator==(const NewMapping&) const = default;
};

// The detection's own new mappings, in the order the NAT made them: E1, then
// E2 and E3 each when it differs from every endpoint before it. All share the
// detection socket's local port.
std::vector<NewMapping> detectionMappings(uint16_t localPort, const base::Ipv4Endpoint& e1,
                                          const base::Ipv4Endpoint& e2,
                                          const base::Ipv4Endpoint& e3);

struct PatternVerdict {
  PortPattern pattern = PortPattern::kNoPattern;
  // The step of a sequential pattern, 0 otherwise.
  int step = 0;

  bool operator==(const PatternVerdict&) const = default;
};

// The rules of the table above, for entries in the order the NAT made them.
PatternVerdict classifyPorts(const std::vector<NewMapping>& entries);

// Whether two sockets behind the NAT reached each other at their public
// endpoints; kNotKnown when the hole punch could not tell.
enum class Hairpin { kNotTried, kReachable, kUnreachable, kNotKnown };

// The hole punch through the router: its outcome, the marker pairs it sent
// and the extra bindings it took.
struct HairpinReport {
  Hairpin outcome = Hairpin::kNotTried;
  int attempts = 0;
  int bindings = 0;
};

// Stable names for documents.
const char* changeName(BindingChange change);
const char* patternName(PortPattern pattern);
const char* hairpinName(Hairpin hairpin);

}  // namespace diag
