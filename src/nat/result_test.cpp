// The result's names and its JSON forms.
#include "nat/result.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/json.h"

namespace nat {
namespace {

// The table takes both neighbours of the valid range, 0 and 5, and a negative level.
TEST(ResultTest, LevelNameIsUnknownOutsideOneToFour) {
  const std::pair<int, const char*> cases[] = {{0, "Unknown"}, {1, "NAT1"}, {2, "NAT2"},
                                               {3, "NAT3"},    {4, "NAT4"}, {5, "Unknown"},
                                               {-1, "Unknown"}};
  for (const auto& [level, name] : cases) {
    nat::Result result;
    result.NATLevel = level;
    // LevelName returns a std::string, so this compares text and not pointers; the streamed level
    // tells which row failed.
    EXPECT_EQ(result.LevelName(), name) << level;
  }
}

TEST(ResultTest, JsonFormsKeepTheDeclaredOrder) {
  // FilterTest1 is not named here and keeps its default false while FilterTest2 is true, so
  // swapping the two values would show in the output.
  const nat::Result result{.PublicIP = "198.51.100.7",
                           .MappingBehavior = "EIM",
                           .FilteringBehavior = "ADF",
                           .NATType = "Restricted Cone NAT",
                           .NATLevel = 2,
                           .Connectivity = "良好",
                           .DurationMs = 6543,
                           .RawData = {.MappedAddr1 = "198.51.100.7:40000",
                                       .MappedAddr2 = "198.51.100.7:40000",
                                       .MappedAddr3 = "198.51.100.7:40000",
                                       .FilterTest2 = true}};

  // Serves twice, as the whole of RawJSON's answer and as the raw_data value below, so both forms
  // must agree byte for byte.
  const std::string raw =
      R"({"mapped_addr_1":"198.51.100.7:40000","mapped_addr_2":"198.51.100.7:40000",)"
      R"("mapped_addr_3":"198.51.100.7:40000","filter_test_1":false,"filter_test_2":true})";
  EXPECT_EQ(result.RawJSON(), raw);
  // Comparing text instead of parsed objects makes the member order count, and it expects the
  // Chinese text unescaped.
  EXPECT_EQ(base::json::encode(result.toJson()),
            R"({"public_ip":"198.51.100.7","mapping_behavior":"EIM","filtering_behavior":"ADF",)"
            R"("nat_type":"Restricted Cone NAT","nat_level":2,"connectivity":"良好",)"
            R"("duration_ms":6543,"raw_data":)" +
                raw + "}");
  // Empty members are written too.
  EXPECT_EQ(nat::Result{}.RawJSON(), R"({"mapped_addr_1":"","mapped_addr_2":"","mapped_addr_3":"",)"
                                     R"("filter_test_1":false,"filter_test_2":false})");
}

}  // namespace
}  // namespace nat
