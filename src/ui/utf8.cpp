/*
 * Converts between UTF-8 bytes and code points. Decoding takes the length from the lead byte,
 * gathers six bits from each continuation byte, then range-checks the result; counting reuses it,
 * so both agree on broken input.
 */
#include "ui/utf8.h"

namespace ui {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedRune decodeRune(std::string_view text) {
  // Width stays 1 however many bytes were examined, so a caller resumes at the very next byte and
  // skips no valid character there.
  constexpr DecodedRune kInvalid{kReplacementCharacter, 1, false};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t width = 0;
  char32_t rune = 0;
  // The smallest value of each length rules out overlong forms.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    width = 2;
    rune = lead & 0x1Fu;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    width = 3;
    rune = lead & 0x0Fu;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    width = 4;
    rune = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of `text` stops here, before the loop could read past it.
  if (text.size() < width) return kInvalid;
  for (std::size_t i = 1; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!isContinuation(byte)) return kInvalid;
    // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (byte & 0x3Fu);
  }
  // C0 80 gets this far but yields 0, below its minimum of 0x80.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return kInvalid;
  }
  return {rune, width, true};
}

void appendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    // 0x20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

std::size_t countRunes(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    // The width is at least 1, so the loop ends.
    text.remove_prefix(decodeRune(text).width);
    ++count;
  }
  return count;
}

}  // namespace ui
