#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace base {
namespace {

TEST(HexTest, EncodesBytesAndValuesInLowerCase) {
  const std::array<uint8_t, 5> bytes{0x00, 0x0f, 0xa0, 0xff, 0x7e};
  EXPECT_EQ(hexEncode(bytes), "000fa0ff7e");
  EXPECT_EQ(hexEncode({}), "");

  struct Case {
    uint64_t value;
    int digits;
    std::string expected;
  };
  const Case cases[] = {
      {0x1, 2, "01"},           {0xAB, 2, "ab"},   {0x0101, 4, "0101"},
      {0x1F600, 8, "0001f600"}, {0x1234, 2, "34"},  // only the low digits
  };
  for (const Case& c : cases) {
    std::string out = "x";
    appendHex(out, c.value, c.digits);
    EXPECT_EQ(out, "x" + c.expected) << c.value;
  }
}

}  // namespace
}  // namespace base
