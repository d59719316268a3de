// Letter case of ASCII text, the same in every locale. Protocol names (HTTP
// header names, host names) and our own JSON keys are ASCII; every other byte
// is left as it is and compared exactly.
#pragma once

#include <string>
#include <string_view>

namespace base {

// 'A' to 'Z' become 'a' to 'z'; every other byte stays.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with its ASCII letters in lower case.
std::string asciiLowerCase(std::string_view text);

// Whether the two are the same once their ASCII letters are in lower case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace base
