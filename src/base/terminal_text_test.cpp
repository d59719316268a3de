#include "base/terminal_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace base {
namespace {

constexpr TerminalCharset kUtf8 = TerminalCharset::kUtf8;
constexpr TerminalCharset kOther = TerminalCharset::kOther;

TEST(TerminalTextTest, ControlsBecomeVisibleAndInvalidBytesReplaced) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ASCII with a backslash", "a\\x1b b", "a\\x1b b"},
      {"Chinese, a check mark and a four-byte character", "检测 ✓ 😀", "检测 ✓ 😀"},
      {"empty", "", ""},
      // OSC 52 would write the clipboard; the BEL that ends it is shown too.
      {"OSC 52", "\033]52;c;aGk=\a", "\\x1b]52;c;aGk=\\x07"},
      {"cursor up and erase line", "\033[1A\033[2K\r", "\\x1b[1A\\x1b[2K\\x0d"},
      {"NUL, tab, line feed, unit separator", std::string("\0\t\n\x1f", 4), "\\x00\\x09\\x0a\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      // C1 controls as UTF-8 code points: CSI (U+009B) and NEL (U+0085).
      {"C1 controls", "\u009b2J\u0085", "\\x9b2J\\x85"},
      {"the first character after C1", "\u00a0\u00ff", "\u00a0\u00ff"},
      // Raw bytes 0x9B and 0x85 are not UTF-8; they are replaced, not escaped.
      {"lone continuation bytes", "a\x9b\x85z", "a\uFFFD\uFFFDz"},
      {"overlong ESC", "\xc0\x9b", "\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"truncated sequence at the end", "ab\xe6\xa3", "ab\uFFFD\uFFFD"},
      {"byte 0xFF", "\xff", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalText(c.in, kUtf8), c.out);
    EXPECT_EQ(terminalText(c.in, 1000, kUtf8), c.out);
  }
}

// Characters that draw nothing but change what the reader sees: the
// direction of what follows, or an invisible break inside a word.
TEST(TerminalTextTest, FormatCharactersAndSeparatorsBecomeVisible) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // A link that reads "https://good.example/gpj.exe" on the screen.
      {"right-to-left override", "https://good.example/\u202Eexe.jpg",
       "https://good.example/\\u202eexe.jpg"},
      {"embeddings, overrides and the pop", "\u202A\u202B\u202C\u202D\u202E",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"zero-width characters and direction marks", "a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff",
       "a\\u200bb\\u200cc\\u200dd\\u200ee\\u200ff"},
      {"Arabic letter mark", "\u061C", "\\u061c"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"byte order mark", "\uFEFFtoken", "\\ufefftoken"},
      {"soft hyphen and word joiner", "pay\u00ADpal\u2060", "pay\\u00adpal\\u2060"},
      // Above U+FFFF the escape has eight digits.
      {"language tag and a tag character", "\U000E0001\U000E0041", "\\U000e0001\\U000e0041"},
      {"shorthand format control", "\U0001BCA0", "\\U0001bca0"},
      // Around the escaped ranges everything stays: a hyphen, a narrow
      // no-break space, an unassigned code point, a variation selector.
      {"neighbours that draw or are not format characters", "\u2010\u202F\u2065\uFE0F\u00AE",
       "\u2010\u202F\u2065\uFE0F\u00AE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalText(c.in, kUtf8), c.out);
  }
}

TEST(TerminalTextTest, FormatAndSeparatorRangesEndWhereUnicodeEndsThem) {
  struct Case {
    char32_t rune;
    bool expected;
  };
  const Case cases[] = {
      {0x00AC, false},  {0x00AD, true},    {0x00AE, false},  {0x05FF, false},  {0x0600, true},
      {0x0605, true},   {0x0606, false},   {0x200A, false},  {0x200B, true},   {0x200F, true},
      {0x2010, false},  {0x2027, false},   {0x2028, true},   {0x202E, true},   {0x202F, false},
      {0x205F, false},  {0x2060, true},    {0x2064, true},   {0x2065, false},  {0x2066, true},
      {0x206F, true},   {0x2070, false},   {0xFEFE, false},  {0xFEFF, true},   {0xFF00, false},
      {0xFFF8, false},  {0xFFF9, true},    {0xFFFB, true},   {0xFFFC, false},  {0x1342F, false},
      {0x13430, true},  {0x1343F, true},   {0x13440, false}, {0xE0000, false}, {0xE0001, true},
      {0xE0002, false}, {0xE001F, false},  {0xE0020, true},  {0xE007F, true},  {0xE0080, false},
      {0x0000, false},  {0x10FFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFormatOrSeparator(c.rune), c.expected) << std::hex << static_cast<uint32_t>(c.rune);
  }
}

// A terminal that reads each byte by itself sees a C1 control in the second
// byte of "Û" (C3 9B: CSI) and in many others; only printable ASCII reaches it.
TEST(TerminalTextTest, ForATerminalThatIsNotUtf8OnlyPrintableAsciiIsLeft) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"printable ASCII with a backslash and a tilde", "a\\b ~", "a\\b ~"},
      {"a letter whose second byte is CSI in an 8-bit terminal", "\u00DB2J", "\\u00db2J"},
      {"Chinese, a check mark and a four-byte character", "检测 ✓ 😀",
       "\\u68c0\\u6d4b \\u2713 \\U0001f600"},
      {"controls as everywhere", "\033[2J\u009b\x7f", "\\x1b[2J\\x9b\\x7f"},
      {"format characters as everywhere", "\u202E\uFEFF", "\\u202e\\ufeff"},
      // An invalid byte stands for U+FFFD, which is escaped in turn.
      {"invalid bytes", "a\xff\xc3", "a\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalText(c.in, kOther), c.out);
    EXPECT_EQ(terminalText(c.in, 1000, kOther), c.out);
  }
}

TEST(TerminalTextTest, ALongTextIsCutOnACharacterBoundaryWithAMark) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    TerminalCharset charset;
    std::string out;
  };
  const Case cases[] = {
      {.name = "exactly the limit is not cut",
       .in = "abcd",
       .limit = 4,
       .charset = kUtf8,
       .out = "abcd"},
      {.name = "one byte over", .in = "abcde", .limit = 4, .charset = kUtf8, .out = "abcd…"},
      // "检" is three bytes: the cut falls before a character that does not fit.
      {.name = "inside a character", .in = "ab检测", .limit = 4, .charset = kUtf8, .out = "ab…"},
      {.name = "right after a character",
       .in = "a检测",
       .limit = 4,
       .charset = kUtf8,
       .out = "a检…"},
      // The limit counts the bytes that came, not the escapes shown for them.
      {.name = "controls count once",
       .in = "\033\033\033x",
       .limit = 2,
       .charset = kUtf8,
       .out = "\\x1b\\x1b…"},
      {.name = "invalid bytes count one each",
       .in = "\xff\xfe\xfd",
       .limit = 2,
       .charset = kUtf8,
       .out = "\uFFFD\uFFFD…"},
      {.name = "a format character counts its three bytes",
       .in = "a\u202Ebc",
       .limit = 4,
       .charset = kUtf8,
       .out = "a\\u202e…"},
      {.name = "nothing fits", .in = "检", .limit = 2, .charset = kUtf8, .out = "…"},
      // The mark of a terminal that is not UTF-8 is ASCII too.
      {.name = "not UTF-8: one byte over",
       .in = "abcde",
       .limit = 4,
       .charset = kOther,
       .out = "abcd..."},
      {.name = "not UTF-8: inside a character",
       .in = "a检测",
       .limit = 6,
       .charset = kOther,
       .out = "a\\u68c0..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalText(c.in, c.limit, c.charset), c.out);
  }
}

}  // namespace
}  // namespace base
