// What a detection found, as documents, reports and the diagnosis read it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "nat/observation.h"

namespace nat {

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
  // What the diagnosis after the detection builds on, kept out of every
  // document and report: the detection socket's local port, and the round
  // trips that its path answered and lost.
  uint16_t LocalPort = 0;
  LossTally PathLoss;

  // "NAT1" to "NAT4", "Unknown" for any other level; the same in every language.
  std::string LevelName() const;
  // The RawData as compact JSON text.
  std::string RawJSON() const;
  // Members in declared order, raw_data as a nested object; for documents
  // that embed the result.
  nlohmann::ordered_json toJson() const;
};

}  // namespace nat
