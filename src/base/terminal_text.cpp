#include "base/terminal_text.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/hex.h"
#include "base/utf8.h"

namespace base {
namespace {

bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

bool isPrintableAscii(char32_t rune) { return rune >= 0x20 && rune < 0x7F; }

struct RuneRange {
  char32_t first;
  char32_t last;
};

// Unicode 15.1's characters of the general categories Cf, Zl and Zp, in
// order. Later versions add characters that stay unescaped until this table
// learns of them; the ones that reorder or hide text have long been here.
constexpr std::array kFormatOrSeparator = {
    RuneRange{0x00AD, 0x00AD},    // soft hyphen
    RuneRange{0x0600, 0x0605},    // Arabic number signs
    RuneRange{0x061C, 0x061C},    // Arabic letter mark
    RuneRange{0x06DD, 0x06DD},    // Arabic end of ayah
    RuneRange{0x070F, 0x070F},    // Syriac abbreviation mark
    RuneRange{0x0890, 0x0891},    // Arabic pound and piastre marks above
    RuneRange{0x08E2, 0x08E2},    // Arabic disputed end of ayah
    RuneRange{0x180E, 0x180E},    // Mongolian vowel separator
    RuneRange{0x200B, 0x200F},    // zero-width space, (non-)joiner, LRM, RLM
    RuneRange{0x2028, 0x202E},    // line and paragraph separators, embeddings, overrides
    RuneRange{0x2060, 0x2064},    // word joiner, invisible operators
    RuneRange{0x2066, 0x206F},    // isolates and deprecated format characters
    RuneRange{0xFEFF, 0xFEFF},    // zero-width no-break space (byte order mark)
    RuneRange{0xFFF9, 0xFFFB},    // interlinear annotation
    RuneRange{0x110BD, 0x110BD},  // Kaithi number sign
    RuneRange{0x110CD, 0x110CD},  // Kaithi number sign above
    RuneRange{0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    RuneRange{0x1BCA0, 0x1BCA3},  // shorthand format controls
    RuneRange{0x1D173, 0x1D17A},  // musical symbol format controls
    RuneRange{0xE0001, 0xE0001},  // language tag
    RuneRange{0xE0020, 0xE007F},  // tag characters
};

bool needsEscape(char32_t rune, TerminalCharset charset) {
  if (charset == TerminalCharset::kOther) return !isPrintableAscii(rune);
  return isControl(rune) || isFormatOrSeparator(rune);
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary; an invalid byte counts as a character of its own.
std::string_view boundedPrefix(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t width = decodeRune(text.substr(end)).width;
    if (end + width > limit) break;
    end += width;
  }
  return text.substr(0, end);
}

}  // namespace

bool isFormatOrSeparator(char32_t rune) {
  const auto* range = std::upper_bound(
      kFormatOrSeparator.begin(), kFormatOrSeparator.end(), rune,
      [](char32_t value, const RuneRange& candidate) { return value < candidate.first; });
  return range != kFormatOrSeparator.begin() && rune <= std::prev(range)->last;
}

void appendEscape(std::string& out, char32_t rune, C1Escape c1) {
  if (rune < 0x20 || rune == 0x7F || (c1 == C1Escape::kAsByte && isControl(rune))) {
    out += "\\x";
    appendHex(out, rune, 2);
  } else if (rune <= 0xFFFF) {
    out += "\\u";
    appendHex(out, rune, 4);
  } else {
    out += "\\U";
    appendHex(out, rune, 8);
  }
}

std::string terminalText(std::string_view text, TerminalCharset charset) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune decoded = decodeRune(text);
    if (needsEscape(decoded.rune, charset)) {
      appendEscape(out, decoded.rune, C1Escape::kAsByte);
    } else if (!decoded.valid) {
      appendRune(out, kReplacementCharacter);
    } else {
      out.append(text.substr(0, decoded.width));
    }
    text.remove_prefix(decoded.width);
  }
  return out;
}

std::string terminalText(std::string_view text, std::size_t limit, TerminalCharset charset) {
  if (text.size() <= limit) return terminalText(text, charset);
  std::string out = terminalText(boundedPrefix(text, limit), charset);
  out += charset == TerminalCharset::kUtf8 ? kCutMark : kAsciiCutMark;
  return out;
}

}  // namespace base
