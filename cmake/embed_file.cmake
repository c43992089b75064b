# Writes OUTPUT, a C++ header holding the bytes of INPUT as `inline constexpr std::string_view CONSTANT`.
# Every byte is written as a \x escape, so that no content (quotes, backslashes, ")" delimiters, line
# ends, bytes beyond ASCII) can change what the program holds. Run with cmake -P by kelvo_embed_file.
foreach(var INPUT OUTPUT CONSTANT SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")

# 32 bytes to a line of the literal; each escape ends at the next backslash or at the closing quote.
set(body "")
string(LENGTH "${escaped}" length)
set(at 0)
while(at LESS length)
  string(SUBSTRING "${escaped}" ${at} 128 line)
  string(APPEND body "    \"${line}\"\n")
  math(EXPR at "${at} + 128")
endwhile()
if(body STREQUAL "")
  set(body "    \"\"\n")
endif()

set(text "// Generated from ${SOURCE} by cmake/embed_file.cmake at build time: edit that file, not this one.
#pragma once

#include <string_view>

namespace kelvo {

// ${SOURCE}, ${size} bytes.
inline constexpr std::string_view ${CONSTANT}{
${body}    , ${size}};

}  // namespace kelvo
")
file(WRITE "${OUTPUT}" "${text}")
