// Text from outside the program (service answers, files, the network) made
// safe to show on a terminal. A terminal obeys control characters: ESC starts
// sequences that move the cursor, rewrite lines, set the clipboard or disguise
// links, and C1 controls do the same in one byte. Invisible format characters
// do harm of their own: bidirectional overrides and isolates reorder what the
// reader sees (a link or a code that reads differently from what it is), and
// zero-width characters hide inside words. So every control, format and
// line or paragraph separator character is shown as a visible escape instead,
// and invalid UTF-8 as U+FFFD. A terminal that does not decode UTF-8 reads
// each byte by itself, where the bytes of a UTF-8 character can be C1 controls;
// for such a terminal everything but printable ASCII is escaped. The
// program's own escape sequences are written around such text, never through
// it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// How the terminal decodes the bytes it is sent.
enum class TerminalCharset {
  kUtf8,   // as UTF-8
  kOther,  // as something else: only printable ASCII is the same everywhere
};

// The mark that ends a text cut by terminalText: "…" (U+2026), and "..." for
// a terminal that does not decode UTF-8.
inline constexpr std::string_view kCutMark = "\u2026";
inline constexpr std::string_view kAsciiCutMark = "...";

// `text` as it may reach a terminal with `charset`. Each C0 control (U+0000 to
// U+001F), DEL (U+007F) and C1 control (U+0080 to U+009F) becomes "\x" and
// two lower-case hexadecimal digits of its code point; each format character
// (Unicode category Cf: bidirectional controls, zero-width characters, the
// byte order mark and the rest) and the line and paragraph separators U+2028
// and U+2029 become "\u" and four digits, or "\U" and eight above U+FFFF; each
// invalid byte becomes U+FFFD. For a terminal that does not decode UTF-8, every
// other character outside printable ASCII is written as "\u" or "\U" too, the
// U+FFFD of an invalid byte included. Everything else, the backslash included,
// stays as it is, so text without such characters comes back unchanged.
std::string terminalText(std::string_view text, TerminalCharset charset);

// The same for at most the first `limit` bytes of `text`: a longer text is cut
// at the last character boundary within `limit` and ends in the cut mark.
std::string terminalText(std::string_view text, std::size_t limit, TerminalCharset charset);

// Whether `rune` is a format character (Unicode category Cf) or the line or
// paragraph separator (Zl, Zp), as of Unicode 15.1.
bool isFormatOrSeparator(char32_t rune);

// How an escape writes a C1 control (U+0080 to U+009F).
enum class C1Escape {
  kAsByte,       // "\x85", as terminalText writes every control
  kAsCodePoint,  // "\u0085", as a quoted message writes it
};

// Appends the escape that shows `rune`: "\x" and two lower-case hexadecimal
// digits for a C0 control or DEL (and a C1 control as `c1` says), else "\u"
// and four digits, or "\U" and eight above U+FFFF.
void appendEscape(std::string& out, char32_t rune, C1Escape c1);

}  // namespace base
