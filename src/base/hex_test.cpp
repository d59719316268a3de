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

TEST(HexTest, PercentEncodesAllButTheUnreservedCharacters) {
  struct Case {
    const char* comment;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", "", ""},
      {"every unreserved character stays",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"},
      // Each of these would change what a URL says if it stood as it came.
      {"the delimiters of a URL",
       ":/?#[]@!$&'()*+,;=", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {"space, percent, quotes", " %\"<>\\^`{|}", "%20%25%22%3C%3E%5C%5E%60%7B%7C%7D"},
      // Digits in upper case; every byte on its own, UTF-8 ones included.
      {"control bytes, a NUL and DEL", std::string("\0\x1b\n\x7f", 4), "%00%1B%0A%7F"},
      {"bytes above ASCII", "\xff\xa0检", "%FF%A0%E6%A3%80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentEncoded(c.text), c.expected) << c.comment;
  }
}

}  // namespace
}  // namespace base
