// Everything that one diagnosis gathered, as the faces show it: the way out,
// what each of the router's port-mapping protocols said, the port mapping
// tried from outside, and the findings and advice that the rules drew from
// them (layers.h). The diagnosis fills it; the terminal, the JSON document
// and the status page only read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/udp_socket.h"
#include "diag/address.h"
#include "diag/layers.h"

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

struct DiagnosisReport {
  WayOut wayOut;
  ProtocolReport natPmp{.protocol = Protocol::kNatPmp};
  ProtocolReport pcp{.protocol = Protocol::kPcp};
  ProtocolReport upnp{.protocol = Protocol::kUpnp};
  MappingReport mapping;
  Diagnosis diagnosis;
};

// Stable names for documents: "nat_pmp", "pcp", "upnp_igd".
const char* protocolName(Protocol protocol);

}  // namespace diag
