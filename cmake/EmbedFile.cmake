# Turns one file into a C++ header that holds its bytes, so that the program
# carries the file inside itself and never reads it from disk at run time.
# Run as a script:
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAMESPACE=<ns> -DNAME=<variable>
#         [-DPLACEHOLDER=<text> -DREPLACEMENT=<text>] -P EmbedFile.cmake
# Every occurrence of PLACEHOLDER in the file is replaced by REPLACEMENT first.
# The header defines `inline constexpr char NAME[]` (with a terminating
# zero that is not part of the file) and `inline constexpr std::string_view
# NAMEText` over it.
foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFile.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" content)
if(DEFINED PLACEHOLDER AND NOT PLACEHOLDER STREQUAL "")
  string(REPLACE "${PLACEHOLDER}" "${REPLACEMENT}" content "${content}")
endif()

# The replacement is made on the text, and the bytes are read back from a
# scratch file: replacing inside the hexadecimal form could match across a
# byte boundary.
set(scratch "${OUTPUT}.bytes")
file(WRITE "${scratch}" "${content}")
file(READ "${scratch}" hex HEX)
file(REMOVE "${scratch}")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# A line of the header per line of the file keeps it readable.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REPLACE "'\\x0a'," "'\\x0a',\n    " bytes "${bytes}")

get_filename_component(input_name "${INPUT}" NAME)
set(header "// Generated from ${input_name} by cmake/EmbedFile.cmake; do not edit.
#pragma once

#include <cstddef>
#include <string_view>

namespace ${NAMESPACE} {

inline constexpr char ${NAME}[${size} + 1] = {
    ${bytes}'\\0'};
inline constexpr std::string_view ${NAME}Text(${NAME}, ${size});

}  // namespace ${NAMESPACE}
")
# Writing only on change keeps everything that includes the header from being
# rebuilt when nothing moved.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL header)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${header}")
