// The terminal's output without escape sequences, as NO_COLOR asks for it,
// derived from the coloured bytes that the tests spell out.
#pragma once

#include <cstddef>
#include <regex>
#include <string>

namespace testsupport {

// `coloured` with every graphic rendition ("\033[...m") left out, and the
// erase that a sign-in verdict starts with ("\r\033[K") replaced by a blank of
// `waitingLineBytes` spaces between two carriage returns.
inline std::string withoutEscapes(const std::string& coloured, std::size_t waitingLineBytes) {
  const std::string renditionsOut = std::regex_replace(coloured, std::regex("\033\\[[0-9;]*m"), "");
  const std::string blank = std::string("\r").append(waitingLineBytes, ' ').append("\r");
  return std::regex_replace(renditionsOut, std::regex("\r\033\\[K"), blank);
}

}  // namespace testsupport
