// Text from outside the program (service answers, files, the network) made
// safe to show on a terminal: nothing in it can move the cursor, rewrite a
// line, or reorder or hide what the reader sees.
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

// `text` as it may reach a terminal with `charset`: each control (C0, DEL, C1)
// and each format character or separator (see below) as its escape
// (appendEscape, C1 as bytes), each invalid byte as U+FFFD; for kOther, every
// other character outside printable ASCII, U+FFFD included, as its escape
// too. All else, the backslash included, stays as it is.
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
