// The NAT test itself: three STUN bindings on one socket show how the NAT
// maps it, one or two probes show how it filters, and the two together give
// one of four NAT levels. Progress goes to the terminal as numbered steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/udp_socket.h"
#include "nat/probe.h"
#include "nat/stun.h"

namespace nat {

// Server A (bindings 1 and 2, the different-port probe) and Server B
// (binding 3, the different-IP probe), in this order.
extern const std::vector<stunServer> servers;

// The raw observations behind a verdict.
struct RawData {
  std::string MappedAddr1;   // binding 1 (Server A, first port), "a.b.c.d:port"
  std::string MappedAddr2;   // binding 2 (Server A, second port)
  std::string MappedAddr3;   // binding 3 (Server B, first port)
  bool FilterTest1 = false;  // the different-IP probe's marker arrived
  bool FilterTest2 = false;  // the different-port probe's marker arrived (false when not run)

  // Members in declared order under their snake_case keys.
  nlohmann::ordered_json toJson() const;
};

// The outcome of one detection.
struct Result {
  std::string PublicIP;           // binding 1's address, without port
  std::string MappingBehavior;    // "EIM", "ADM" or "APDM"
  std::string FilteringBehavior;  // "EIF", "ADF", "APDF", or "N/A" when not judged
  std::string NATType;
  int NATLevel = 0;          // 1 to 4
  std::string Connectivity;  // in the language current during the detection
  int64_t DurationMs = 0;
  nat::RawData RawData;

  // "NAT1" to "NAT4", "Unknown" for any other level; the same in every language.
  std::string LevelName() const;
  // The RawData as compact JSON text.
  std::string RawJSON() const;
  // Members in declared order, raw_data as a nested object; for documents
  // that embed the result.
  nlohmann::ordered_json toJson() const;
};

// "EIM" when E1 = E2 = E3, "ADM" when only E1 = E2, otherwise "APDM".
// E1 and E3 are never compared directly.
std::string classifyMapping(const base::Ipv4Endpoint& e1, const base::Ipv4Endpoint& e2,
                            const base::Ipv4Endpoint& e3);

// Whether two endpoints have the same port and the same address. Endpoints
// here are always present: a binding that found none has already failed.
bool sameMapping(const base::Ipv4Endpoint& a, const base::Ipv4Endpoint& b);

// The display name of a mapping code; any other text comes back unchanged.
std::string mappingName(std::string_view code);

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
  std::chrono::milliseconds refreshInterval{1000};
};

// Runs one detection against the servers and probe API that `settings` names.
// Each call opens its own socket (and so uses a new local port), which is
// closed again on every way out.
base::Expected<nat::Result> detectAgainst(const DetectionSettings& settings);

// One detection against the built-in servers and probe API.
base::Expected<nat::Result> Detect();

}  // namespace nat
