/*
 * Turns the mapped endpoints that a run observed into verdicts by pure computation, keeping no
 * state between calls. One path compares three endpoints and says which parts moved; the other
 * reduces them to distinct mappings, whose list can then be classified. Classification makes one
 * pass for kept ports, then a second over neighbouring entries for deltas, so the order of the
 * list matters. The name functions turn each verdict into fixed text.
 */
#include "diag/ports.h"

#include <algorithm>
#include <map>

namespace diag {
namespace {

// Each rule wants this much support before it names a pattern.
constexpr int kEnoughEntries = 4;
constexpr int kEnoughDeltas = 4;
// A random allocator may repeat a delta by chance; three equal ones it
// practically never gives.
constexpr int kRandomRepeats = 3;

}  // namespace

BindingChange changeBetween(const base::Ipv4Endpoint& e1, const base::Ipv4Endpoint& e2,
                            const base::Ipv4Endpoint& e3) {
  // E2 and E3 are never compared with each other: if they differ, at least one also differs from
  // E1. The flags are gathered separately, so a port change in E2 and an address change in E3
  // together give kAddressAndPort.
  const bool address = e2.address != e1.address || e3.address != e1.address;
  const bool port = e2.port != e1.port || e3.port != e1.port;
  if (address && port) return BindingChange::kAddressAndPort;
  if (address) return BindingChange::kAddress;
  if (port) return BindingChange::kPort;
  return BindingChange::kNone;
}

std::vector<NewMapping> detectionMappings(uint16_t localPort, const base::Ipv4Endpoint& e1,
                                          const base::Ipv4Endpoint& e2,
                                          const base::Ipv4Endpoint& e3) {
  std::vector<NewMapping> entries;
  for (const base::Ipv4Endpoint& endpoint : {e1, e2, e3}) {
    // Searches all entries so far, not just the last, so E1, E2, E1 yields two entries.
    const bool seen = std::ranges::any_of(
        entries, [&](const NewMapping& entry) { return entry.mapped == endpoint; });
    if (!seen) entries.push_back({.localPort = localPort, .mapped = endpoint});
  }
  return entries;
}

PatternVerdict classifyPorts(const std::vector<NewMapping>& entries) {
  int answered = 0;
  bool allKept = true;
  for (const NewMapping& entry : entries) {
    if (!entry.mapped) continue;
    ++answered;
    allKept = allKept && entry.mapped->port == entry.localPort;
  }
  // The count guards the empty case: with nothing answered, allKept is still true.
  if (answered >= kEnoughEntries && allKept) return {.pattern = PortPattern::kPreserved};

  std::map<int, int> deltas;
  int deltaCount = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    // One lost entry in the middle costs two deltas, the one into it and the one out of it.
    if (!entries[i - 1].mapped || !entries[i].mapped) continue;
    ++deltas[int{entries[i].mapped->port} - int{entries[i - 1].mapped->port}];
    ++deltaCount;
  }
  // On a tie this is the smallest delta, since the map is ordered by key.
  const auto commonest = std::ranges::max_element(
      deltas, [](const auto& a, const auto& b) { return a.second < b.second; });
  if (commonest != deltas.end() && commonest->first != 0 && commonest->second >= kEnoughDeltas) {
    return {.pattern = PortPattern::kSequential, .step = commonest->first};
  }
  if (deltaCount >= kEnoughDeltas &&
      (commonest == deltas.end() || commonest->second < kRandomRepeats)) {
    return {.pattern = PortPattern::kRandom};
  }
  // Three equal deltas out of five end here: too few for a step, too many for random.
  return {.pattern = PortPattern::kNoPattern};
}

const char* changeName(BindingChange change) {
  switch (change) {
    case BindingChange::kNone:
      return "none";
    case BindingChange::kPort:
      return "port";
    case BindingChange::kAddress:
      return "address";
    case BindingChange::kAddressAndPort:
      return "address_and_port";
  }
  return "";
}

const char* patternName(PortPattern pattern) {
  switch (pattern) {
    case PortPattern::kNotMeasured:
      return "not_measured";
    case PortPattern::kPreserved:
      return "preserved";
    case PortPattern::kSequential:
      return "sequential";
    case PortPattern::kRandom:
      return "random";
    case PortPattern::kNoPattern:
      return "no_pattern";
  }
  return "";
}

const char* hairpinName(Hairpin hairpin) {
  switch (hairpin) {
    case Hairpin::kNotTried:
      return "not_tried";
    case Hairpin::kReachable:
      return "reachable";
    case Hairpin::kUnreachable:
      return "unreachable";
    case Hairpin::kNotKnown:
      return "not_known";
  }
  return "";
}

}  // namespace diag
