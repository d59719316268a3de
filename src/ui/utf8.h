// Decoding UTF-8 one code point at a time, with the same answer for broken
// input everywhere in the program: every byte that does not start a valid,
// shortest-form sequence stands for itself as one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ui {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedRune {
  char32_t rune;      // the code point, or U+FFFD for an invalid byte
  std::size_t width;  // the bytes consumed: 1 to 4, and 1 for an invalid byte
  bool valid;         // false when `rune` replaces an invalid byte
};

// Decodes the code point at the start of `text`, which must not be empty.
// Overlong forms, surrogates and values above U+10FFFF are invalid.
DecodedRune decodeRune(std::string_view text);

// Appends the UTF-8 form of `rune`, a valid code point.
void appendRune(std::string& out, char32_t rune);

// The number of code points in `text`, each invalid byte counting as one.
std::size_t countRunes(std::string_view text);

}  // namespace ui
