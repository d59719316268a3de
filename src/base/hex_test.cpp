#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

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
  // Each row: a text, then the text as one component of a URL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      // Every unreserved character stays as it is.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"},
      // The delimiters of a URL would change what it says if they stood as
      // they came.
      {":/?#[]@!$&'()*+,;=", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {" %\"<>\\^`{|}", "%20%25%22%3C%3E%5C%5E%60%7B%7C%7D"},
      // Control bytes, a NUL and DEL, with the digits in upper case.
      {std::string("\0\x1b\n\x7f", 4), "%00%1B%0A%7F"},
      // Bytes above ASCII, each on its own, those of UTF-8 included.
      {"\xff\xa0检", "%FF%A0%E6%A3%80"},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(percentEncoded(text), encoded) << text;
  }
}

}  // namespace
}  // namespace base
