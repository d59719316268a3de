#include "diag/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace diag {
namespace {

TEST(AddressRangeTest, TellsTheRangesApartAtTheirEdges) {
  struct Case {
    Ipv4Address address{};
    bool shared = false;
    bool privateRange = false;
  };
  const Case cases[] = {
      {.address = {100, 63, 255, 255}},  // just below 100.64.0.0/10
      {.address = {100, 64, 0, 0}, .shared = true},
      {.address = {100, 127, 255, 255}, .shared = true},
      {.address = {100, 128, 0, 0}},  // just above
      {.address = {10, 255, 0, 1}, .privateRange = true},
      {.address = {172, 15, 255, 255}},  // just below 172.16.0.0/12
      {.address = {172, 16, 0, 0}, .privateRange = true},
      {.address = {172, 31, 255, 255}, .privateRange = true},
      {.address = {172, 32, 0, 0}},  // just above
      {.address = {192, 168, 0, 1}, .privateRange = true},
      {.address = {192, 169, 0, 1}},
      {.address = {203, 0, 113, 7}},
  };
  for (const Case& c : cases) {
    const std::string text = base::Ipv4Endpoint{c.address, 0}.addressText();
    EXPECT_EQ(isSharedAddressSpace(c.address), c.shared) << text;
    EXPECT_EQ(isPrivateAddress(c.address), c.privateRange) << text;
  }
}

TEST(ParseEndpointTest, ReadsOnlyWhatTheDetectionWrites) {
  struct Case {
    const char* text = "";
    std::optional<base::Ipv4Endpoint> endpoint;
  };
  const Case cases[] = {
      {"203.0.113.7:40000", base::Ipv4Endpoint{{203, 0, 113, 7}, 40000}},
      {"0.0.0.0:1", base::Ipv4Endpoint{{0, 0, 0, 0}, 1}},
      {"255.255.255.255:65535", base::Ipv4Endpoint{{255, 255, 255, 255}, 65535}},
      {"203.0.113.7:0", std::nullopt},        // no port
      {"203.0.113.7:65536", std::nullopt},    // too large
      {"203.0.113.7", std::nullopt},          // no port at all
      {"203.0.113.7:", std::nullopt},         // empty port
      {"203.0.113.256:1", std::nullopt},      // a byte too large
      {"203.0.113:1", std::nullopt},          // three bytes
      {"203.0.113.7.1:1", std::nullopt},      // five bytes
      {"203.0.113.07:1", std::nullopt},       // a leading zero
      {"203.0.113.+7:1", std::nullopt},       // a sign
      {"203.0.113. 7:1", std::nullopt},       // a space
      {"203..113.7:1", std::nullopt},         // an empty byte
      {"203.0.113.7:0040000", std::nullopt},  // a padded port
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseEndpoint(c.text), c.endpoint) << c.text;
  }
  EXPECT_EQ(parseAddress("203.0.113.7"), (Ipv4Address{203, 0, 113, 7}));
  EXPECT_EQ(parseAddress("203.0.113.7:1"), std::nullopt);
}

}  // namespace
}  // namespace diag
