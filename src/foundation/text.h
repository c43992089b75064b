// Text helpers: UTF-8 code points, Unicode white space, ASCII letter case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

// One UTF-8 sequence: its code point and length in bytes. A byte that starts no valid sequence
// (stray continuation, overlong form, surrogate, past U+10FFFF, cut short) counts as one invalid
// code point U+FFFD of length 1.
struct codePoint {
  char32_t value;
  size_t length;
  bool valid;
};
codePoint decodeUtf8At(std::string_view text, size_t at);

// Whether `pred` holds for some code point of `text`, read from the start.
template <class Pred>
bool anyCodePoint(std::string_view text, Pred pred) {
  for (size_t i = 0; i < text.size();) {
    const codePoint c = decodeUtf8At(text, i);
    if (pred(c)) return true;
    i += c.length;
  }
  return false;
}

// White space in the Unicode sense (the White_Space property, as Unicode-aware trimming uses it).
bool isUnicodeSpace(char32_t c);

// Empty after trimming white space (Unicode) at both ends.
bool isBlank(std::string_view text);
// White space (Unicode) trimmed at both ends; invalid bytes count as text.
std::string trimSpace(std::string_view text);
// `text` without the run of `c` at its end ("https://h/api//" -> "https://h/api" for '/').
std::string trimTrailing(std::string_view text, char c);

// ASCII letter case; every other byte (UTF-8 sequences included) is left as it is, whatever the locale.
char asciiLower(char c);
char asciiUpper(char c);
std::string toAsciiLower(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);
bool containsIgnoringAsciiCase(std::string_view text, std::string_view piece);

}  // namespace kelvo
