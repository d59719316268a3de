// Text from outside the program (service answers, files, the network) made
// safe to show on a terminal. A terminal obeys control characters: ESC starts
// sequences that move the cursor, rewrite lines, set the clipboard or disguise
// links, and C1 controls do the same in one byte. So every control character
// is shown as a visible escape instead, and invalid UTF-8 as U+FFFD. The
// program's own escape sequences are written around such text, never through
// it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The mark that ends a text cut by terminalText: "…" (U+2026).
inline constexpr std::string_view kCutMark = "\u2026";

// `text` as it may reach a terminal: each C0 control (U+0000 to U+001F), DEL
// (U+007F) and C1 control (U+0080 to U+009F) becomes "\x" and two lower-case
// hexadecimal digits of its code point, and each invalid byte U+FFFD.
// Everything else, the backslash included, stays as it is, so text without
// controls in valid UTF-8 comes back unchanged.
std::string terminalText(std::string_view text);

// The same for at most the first `limit` bytes of `text`: a longer text is cut
// at the last character boundary within `limit` and ends in kCutMark.
std::string terminalText(std::string_view text, std::size_t limit);

}  // namespace base
