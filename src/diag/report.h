// Everything that one diagnosis gathered, as the faces show it: the way out,
// what each of the router's port-mapping protocols said, the port mapping
// tried from outside, how the NAT hands out ports, the hole punch through the
// router, and the findings, advice and game grade that the rules drew from
// them (layers.h). The diagnosis fills it; the terminal, the JSON document
// and the status page only read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4_endpoint.h"
#include "diag/address.h"
#include "diag/layers.h"
#include "diag/ports.h"

namespace diag {

enum class Protocol { kNatPmp, kPcp, kUpnp };

// The way out, from the kernel: the gateway of the route towards Server A
// (none when the server is on-link) and the detection socket's local
// endpoint; `known` is false when the route could not be read.
struct WayOut {
  bool known = false;
  std::optional<Ipv4Address> gateway;
  std::optional<base::Ipv4Endpoint> local;
};

// What one protocol said. `answer` holds the fields that the rules read;
// `detail` is a short text of the protocol's own for the faces (a result
// code's name, UPnP's connection status), outside text that the faces escape.
struct ProtocolReport {
  Protocol protocol = Protocol::kNatPmp;
  RouterAnswer answer;
  std::string detail;
};

// What the router's three protocols said.
struct RouterAnswers {
  ProtocolReport natPmp{.protocol = Protocol::kNatPmp};
  ProtocolReport pcp{.protocol = Protocol::kPcp};
  ProtocolReport upnp{.protocol = Protocol::kUpnp};

  // In the order in which every face lists them.
  std::array<const ProtocolReport*, 3> all() const { return {&natPmp, &pcp, &upnp}; }
  const ProtocolReport& of(Protocol protocol) const;
};

// The port mapping made at the router and tried with one probe from Server B.
struct MappingReport {
  ProvenMapping outcome = ProvenMapping::kNotTried;
  // The protocol that made the mapping, and what it gave.
  std::optional<Protocol> via;
  std::optional<base::Ipv4Endpoint> external;
  uint32_t leaseSeconds = 0;
  // Probe orders that the proof took.
  int probeOrders = 0;
};

// How the NAT hands out ports (ports.h): whether binding 1 kept the local
// port, what changed between the detection's bindings, and the pattern of
// the new mappings' ports with the entries it was read from.
struct PortsReport {
  std::optional<bool> localPortKept;
  // The detection socket's port and binding 1's, when both are known.
  uint16_t localPort = 0;
  uint16_t mappedPort = 0;
  BindingChange change = BindingChange::kNone;
  PatternVerdict pattern{.pattern = PortPattern::kNotMeasured};
  // Extra bindings sent for the pattern.
  int bindings = 0;
  std::vector<NewMapping> observed;
};

struct DiagnosisReport {
  WayOut wayOut;
  RouterAnswers router;
  MappingReport mapping;
  PortsReport ports;
  HairpinReport hairpin;
  Diagnosis diagnosis;
};

// Stable names for documents: "nat_pmp", "pcp", "upnp_igd".
const char* protocolName(Protocol protocol);

}  // namespace diag
