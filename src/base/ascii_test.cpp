#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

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
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"CONTENT-TYPE", "Content-Type", true},
      {"", "", true},
      {"Host", "Hos", false},  // a prefix is not the same name
      {"Hos", "Host", false},
      {"Content-Type", "Content_Type", false},
      // '@' and '`', '[' and '{' sit 32 apart like the letters, but are
      // not letters.
      {"@[", "`{", false},
      // Bytes above ASCII are compared exactly: "Ä" and "ä" differ.
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC3\x84", "\xC3\x84", true},
      // The Kelvin sign is not the letter K.
      {"\xE2\x84\xAA", "k", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace base
