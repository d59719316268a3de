#include "base/terminal_text.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace base {
namespace {

bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

void appendVisibleControl(std::string& out, char32_t rune) {
  out += "\\x";
  appendHex(out, rune & 0xFF, 2);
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

std::string terminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune decoded = decodeRune(text);
    if (isControl(decoded.rune)) {
      appendVisibleControl(out, decoded.rune);
    } else if (!decoded.valid) {
      appendRune(out, kReplacementCharacter);
    } else {
      out.append(text.substr(0, decoded.width));
    }
    text.remove_prefix(decoded.width);
  }
  return out;
}

std::string terminalText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return terminalText(text);
  std::string out = terminalText(boundedPrefix(text, limit));
  out += kCutMark;
  return out;
}

}  // namespace base
