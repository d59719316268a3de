# Turns one file into a C++ header that holds its bytes, so that the program
# carries the file inside itself and never reads it from disk at run time.
# Run as a script:
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAMESPACE=<ns> -DNAME=<variable>
#         [-DPLACEHOLDER=<text> -DREPLACEMENT=<text>] -P EmbedFile.cmake
#         [-DINLINE_HASHES=ON]
# Every occurrence of PLACEHOLDER in the file is replaced by REPLACEMENT first.
# The header defines `inline constexpr char NAME[]` (with a terminating
# zero that is not part of the file) and `inline constexpr std::string_view
# NAMEText` over it. With INLINE_HASHES, the file is an HTML page with exactly
# one inline <script> and one inline <style> element, and the header also
# defines NAMEScriptHash and NAMEStyleHash: their sources for a
# Content-Security-Policy ("sha256-" and the base64 of the SHA-256 of the
# element's text).
foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFile.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" content)
if(DEFINED PLACEHOLDER AND NOT PLACEHOLDER STREQUAL "")
  string(REPLACE "${PLACEHOLDER}" "${REPLACEMENT}" content "${content}")
endif()

# The base64 form of a hexadecimal text.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(i 0)
  while(i LESS length)
    # Three bytes (six hex digits) at a time, padded with zero bytes.
    math(EXPR left "${length} - ${i}")
    if(left GREATER_EQUAL 6)
      string(SUBSTRING "${hex}" ${i} 6 group)
      set(pad 0)
    elseif(left EQUAL 4)
      string(SUBSTRING "${hex}" ${i} 4 group)
      string(APPEND group "00")
      set(pad 1)
    else()
      string(SUBSTRING "${hex}" ${i} 2 group)
      string(APPEND group "0000")
      set(pad 2)
    endif()
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 char)
      string(APPEND result "${char}")
    endforeach()
    if(pad GREATER 0)
      string(LENGTH "${result}" result_length)
      math(EXPR keep "${result_length} - ${pad}")
      string(SUBSTRING "${result}" 0 ${keep} result)
      foreach(_ RANGE 1 ${pad})
        string(APPEND result "=")
      endforeach()
    endif()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The CSP source of the one inline element <tag>...</tag> of the page.
function(inline_hash content tag out)
  string(FIND "${content}" "<${tag}>" open)
  string(FIND "${content}" "<${tag}>" last_open REVERSE)
  string(FIND "${content}" "</${tag}>" close)
  string(FIND "${content}" "<${tag} " with_attributes)
  if(open EQUAL -1 OR close EQUAL -1 OR NOT open EQUAL last_open OR NOT with_attributes EQUAL -1)
    message(FATAL_ERROR "EmbedFile.cmake: ${INPUT} needs exactly one plain <${tag}> element")
  endif()
  string(LENGTH "<${tag}>" tag_length)
  math(EXPR start "${open} + ${tag_length}")
  math(EXPR length "${close} - ${start}")
  string(SUBSTRING "${content}" ${start} ${length} text)
  string(SHA256 digest "${text}")
  hex_to_base64("${digest}" encoded)
  set(${out} "sha256-${encoded}" PARENT_SCOPE)
endfunction()

set(hashes "")
if(INLINE_HASHES)
  inline_hash("${content}" script script_hash)
  inline_hash("${content}" style style_hash)
  set(hashes "inline constexpr std::string_view ${NAME}ScriptHash = \"${script_hash}\";
inline constexpr std::string_view ${NAME}StyleHash = \"${style_hash}\";
")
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
${hashes}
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
