/*
 * Turns a detection's outcome into a short level name and into ordered JSON, with the raw
 * observations nested in the full document or encoded alone as text.
 */
#include "nat/result.h"

#include "base/json.h"

namespace nat {

nlohmann::ordered_json RawData::toJson() const {
  // Each pair becomes a member, in this order.
  return {{"mapped_addr_1", MappedAddr1},
          {"mapped_addr_2", MappedAddr2},
          {"mapped_addr_3", MappedAddr3},
          {"filter_test_1", FilterTest1},
          {"filter_test_2", FilterTest2}};
}

std::string Result::LevelName() const {
  switch (NATLevel) {
    case 1:
      return "NAT1";
    case 2:
      return "NAT2";
    case 3:
      return "NAT3";
    case 4:
      return "NAT4";
    // Includes 0, the level of a default-constructed Result.
    default:
      return "Unknown";
  }
}

std::string Result::RawJSON() const { return base::json::encode(RawData.toJson()); }

// LocalPort and PathLoss are left out on purpose; a new field stays out too until it is listed
// here.
nlohmann::ordered_json Result::toJson() const {
  return {{"public_ip", PublicIP},
          {"mapping_behavior", MappingBehavior},
          {"filtering_behavior", FilteringBehavior},
          {"nat_type", NATType},
          {"nat_level", NATLevel},
          {"connectivity", Connectivity},
          {"duration_ms", DurationMs},
          {"raw_data", RawData.toJson()}};
}

}  // namespace nat
