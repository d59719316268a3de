#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace base {
namespace {

TEST(AsciiTest, LowersOnlyAsciiLetters) {
  // The bytes next to each end of both letter ranges, and every byte above
  // ASCII (here the two bytes of "Ä"), pass unchanged.
  EXPECT_EQ(asciiLowerCase("@AZ[`az{09 -:"), "@az[`az{09 -:");
  EXPECT_EQ(asciiLowerCase("\xC3\x84X\x80\xFF"), "\xC3\x84x\x80\xFF");
  EXPECT_EQ(asciiLowerCase(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(asciiLowerCase(""), "");
}

TEST(AsciiTest, ComparesIgnoringAsciiCaseOnly) {
  using Texts = std::pair<std::string_view, std::string_view>;
  const Texts same[] = {
      {"Content-Type", "content-type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"", ""},
      {"\xC3\x84", "\xC3\x84"},
  };
  const Texts different[] = {
      // A prefix is not the same name, either way round.
      {"Host", "Hos"},
      {"Hos", "Host"},
      {"Content-Type", "Content_Type"},
      // '@' and '`', '[' and '{' sit 32 apart like the letters, but are not
      // letters.
      {"@[", "`{"},
      // Bytes above ASCII are compared exactly: "Ä" and "ä" differ,
      // and the Kelvin sign is not the letter k.
      {"\xC3\x84", "\xC3\xA4"},
      {"\xE2\x84\xAA", "k"},
  };
  for (const auto& [a, b] : same) EXPECT_TRUE(equalsIgnoringAsciiCase(a, b)) << a << " / " << b;
  for (const auto& [a, b] : different) {
    EXPECT_FALSE(equalsIgnoringAsciiCase(a, b)) << a << " / " << b;
  }
}

}  // namespace
}  // namespace base
