#include "base/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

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
    EXPECT_EQ(terminalText(c.in), c.out);
    EXPECT_EQ(terminalText(c.in, 1000), c.out);
  }
}

TEST(TerminalTextTest, ALongTextIsCutOnACharacterBoundaryWithAMark) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"exactly the limit is not cut", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd…"},
      // "检" is three bytes: the cut falls before a character that does not fit.
      {"inside a character", "ab检测", 4, "ab…"},
      {"right after a character", "a检测", 4, "a检…"},
      // The limit counts the bytes that came, not the escapes shown for them.
      {"controls count once", "\033\033\033x", 2, "\\x1b\\x1b…"},
      {"invalid bytes count one each", "\xff\xfe\xfd", 2, "\uFFFD\uFFFD…"},
      {"nothing fits", "检", 2, "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalText(c.in, c.limit), c.out);
  }
}

}  // namespace
}  // namespace base
