// The rules that turn what the diagnosis gathered into the NAT layers on the
// way out and into advice: a core free of I/O, handed facts, giving findings.
// A finding is a fact or says what is not known; an advice is only given with
// the finding that backs it. X is the router's external address (the one
// address its answering protocols agree on, 0.0.0.0 counting as none), P the
// public address of binding 1, L the detection socket's local endpoint (the
// route's source address with the socket's port), E1 binding 1's endpoint.
//
// | rule | when | finding |
// |---|---|---|
// | 1 | the route towards Server A could not be read | kWayOutUnknown |
// | 2 | L = E1, address and port | kNoNat (rules 3 to 14 then do not apply) |
// | 2a | rule 2, and the filtering is ADF or APDF | kFirewallFilters |
// | 3 | L's address = P, the port differs | kPortRewritten |
// | 3a | not rule 2 or 3: E1's port = the local port, or not | kPortKept, kPortNotKept |
// | 4 | L's address in 100.64.0.0/10, unless X = P | kMachineBehindCarrierNat |
// | 5 | a gateway, and no protocol answered | kRouterSilent |
// | 6 | the route has no gateway | kNoGateway |
// | 7 | the protocols report different external addresses | kRouterAnswersDisagree |
// | 8 | X = P | kRouterOnlyNat |
// | 9 | X in 100.64.0.0/10 | kCarrierNatBeyondRouter |
// | 10 | X in 10/8, 172.16/12 or 192.168/16 | kSecondNatAtHome |
// | 11 | X is none of those (and P is known) | kRouterAddressUnexplained |
// | 12 | a protocol says the router cannot forward ports | kRouterCannotForward |
// | 13 | a protocol says the router is not connected | kRouterNotConnected |
// | 14 | no X, or X public with P unknown; neither rule 2 nor 7 | kLayersUnknown |
// | 15 | the proven mapping's marker arrived | kMappingReachable |
// | 16 | the mapping was made, its marker did not arrive | kMappingBlocked |
// | 17 | the mapping could not be made | kMappingFailed |
// | 18 | the mapping was made, the probes could not tell | kMappingUndecided |
// | 19 | mapping ADM or APDM, and E2's or E3's address is not P | kMappingAddressChanges |
// | 20 | mapping ADM or APDM, and only the ports differ | kMappingPortChanges |
// | 21 | the pattern (ports.h) | kPortsPreserved, kPortsSequential, kPortsRandom, kNoPortPattern |
// | 22 | the hole punch was tried | kHairpinWorks, kNoHairpin or kHairpinUnknown |
//
// | advice | backed by | unless |
// |---|---|---|
// | kAskIspForPublicAddress | kCarrierNatBeyondRouter, else kMachineBehindCarrierNat | |
// | kBridgeOuterRouter | kSecondNatAtHome | kMappingReachable |
// | kEnablePortMapping | kRouterSilent, else kRouterCannotForward | level not 2-4; rules 4, 9, 10 |
// | kAppsCanMap | kMappingReachable | |
// | kOpenFirewall | kFirewallFilters, else kMappingBlocked with kRouterOnlyNat | |
// | kOnePublicAddress | kMappingAddressChanges | |
// | kUseRelay | kPortsRandom | |
// | kUseLanAddresses | kNoHairpin | |
//
// The grade that games show: open where anyone can reach this machine (no
// NAT and nothing filtering, level 1, or a router mapping proven from
// outside); strict at level 4; moderate otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4_endpoint.h"
#include "diag/address.h"
#include "diag/ports.h"
#include "nat/result.h"

namespace diag {

// What one of the router's port-mapping protocols (NAT-PMP, PCP, UPnP IGD)
// said.
struct RouterAnswer {
  bool answered = false;
  std::optional<Ipv4Address> externalAddress;
  bool forwardingImpossible = false;
  bool notConnected = false;
};

// The port mapping made at the router and tried from outside with a probe.
// kUndecided: the mapping was made, but its probes could not tell (too many
// lost, or the probe orders failed).
enum class ProvenMapping { kNotTried, kMarkerIn, kMarkerOut, kFailed, kUndecided };

struct Facts {
  // From the detection's result.
  int natLevel = 0;
  std::optional<Ipv4Address> publicAddress;
  std::optional<base::Ipv4Endpoint> mapped;
  // L; nothing when the route could not be read.
  std::optional<base::Ipv4Endpoint> local;
  // The route's gateway; nothing when the destination is on-link or the route
  // could not be read.
  std::optional<Ipv4Address> gateway;
  RouterAnswer natPmp;
  RouterAnswer pcp;
  RouterAnswer upnp;
  ProvenMapping provenMapping = ProvenMapping::kNotTried;
  // From the detection: its codes, bindings 2 and 3, and its socket's port.
  std::string mappingBehavior;
  std::string filteringBehavior;
  std::optional<base::Ipv4Endpoint> mapped2;
  std::optional<base::Ipv4Endpoint> mapped3;
  uint16_t localPort = 0;
  // From the extra bindings and the hole punch.
  PatternVerdict pattern{.pattern = PortPattern::kNotMeasured};
  Hairpin hairpin = Hairpin::kNotTried;
};

// The detection's part of the facts; a text that does not read as an address
// leaves its fact empty.
Facts detectionFacts(const nat::Result& result);

// Rule 2: L = E1, address and port, so nothing on the way out translates.
bool withoutNat(const Facts& facts);
// The detection found the mapping endpoint-independent (EIM).
bool endpointIndependent(const Facts& facts);
// Rule 3a's fact: whether E1 kept the detection socket's local port;
// nothing when either port is not known.
std::optional<bool> localPortKept(const Facts& facts);

// In the order in which they are shown.
enum class Finding {
  kWayOutUnknown,
  kNoNat,
  kFirewallFilters,
  kPortRewritten,
  kPortKept,
  kPortNotKept,
  kMachineBehindCarrierNat,
  kRouterSilent,
  kNoGateway,
  kRouterAnswersDisagree,
  kRouterOnlyNat,
  kCarrierNatBeyondRouter,
  kSecondNatAtHome,
  kRouterAddressUnexplained,
  kRouterCannotForward,
  kRouterNotConnected,
  kLayersUnknown,
  kMappingReachable,
  kMappingBlocked,
  kMappingFailed,
  kMappingUndecided,
  kMappingAddressChanges,
  kMappingPortChanges,
  kPortsPreserved,
  kPortsSequential,
  kPortsRandom,
  kNoPortPattern,
  kHairpinWorks,
  kNoHairpin,
  kHairpinUnknown,
};

enum class AdviceCode {
  kAskIspForPublicAddress,
  kBridgeOuterRouter,
  kEnablePortMapping,
  kAppsCanMap,
  kOpenFirewall,
  kOnePublicAddress,
  kUseRelay,
  kUseLanAddresses,
};

struct Advice {
  AdviceCode code = AdviceCode::kAppsCanMap;
  Finding basis = Finding::kLayersUnknown;

  bool operator==(const Advice&) const = default;
};

enum class GameGrade { kOpen, kModerate, kStrict };

struct Diagnosis {
  std::vector<Finding> findings;
  std::vector<Advice> advice;
  GameGrade grade = GameGrade::kStrict;
  // The step of sequential ports, which kPortsSequential's text names.
  int portStep = 0;
};

Diagnosis diagnose(const Facts& facts);

// One line each, in the current language.
std::string findingText(Finding finding, int portStep = 0);
const char* adviceText(AdviceCode code);
// The grade's name, and what it can connect with.
const char* gradeLabel(GameGrade grade);
const char* gradeText(GameGrade grade);

// Stable snake_case names for documents that carry the codes.
const char* findingName(Finding finding);
const char* adviceName(AdviceCode code);
const char* gradeName(GameGrade grade);
const char* provenMappingName(ProvenMapping outcome);

}  // namespace diag
