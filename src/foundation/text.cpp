// Text helpers: UTF-8 code points, Unicode white space, ASCII letter case.
#include "foundation/text.h"

namespace kelvo {

// Decodes UTF-8 one sequence at a time, bases white-space trimming on that, and compares text
// bytewise with ASCII case folded. The lead byte gives the length and each continuation byte adds
// six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. Every failure here returns length 1, so trimSpace and
// anyCodePoint always advance and try again at the next byte. `at` must be less than text.size().
codePoint decodeUtf8At(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  size_t length;
  char32_t value;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {0xFFFD, 1, false};
  }
  if (at + length > text.size()) return {0xFFFD, 1, false};
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1, false};
    value = (value << 6) | (next & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, and is rejected as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1, false};
  return {value, length, true};
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Stops at the first code point that is not white space. Empty text is blank; an invalid byte
// makes the text not blank.
bool isBlank(std::string_view text) {
  return !anyCodePoint(text, [](const codePoint& c) { return !c.valid || !isUnicodeSpace(c.value); });
}

std::string trimSpace(std::string_view text) {
  // `begin` at text.size() means no text found yet. The scan fixes it at the first non-space and
  // moves `end` past each later one: " a b " ends with 1 and 4, giving "a b".
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const codePoint c = decodeUtf8At(text, i);
    if (!c.valid || !isUnicodeSpace(c.value)) {
      if (begin == text.size()) begin = i;
      end = i + c.length;
    }
    i += c.length;
  }
  // Empty or all-space input leaves `end` at 0, and the subtraction below would wrap around.
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string trimTrailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string toAsciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Folding case never changes the length, so different sizes cannot match, and the loop may index
  // both views by `i`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  // The size test comes first so that substr yields exactly prefix.size() bytes.
  return text.size() >= prefix.size() && equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool containsIgnoringAsciiCase(std::string_view text, std::string_view piece) {
  if (piece.size() > text.size()) return false;
  // The bound is inclusive so that a match at the very end is found: 5 bytes and a 2-byte piece
  // try offsets 0 to 3. An empty piece matches at offset 0, even in empty text.
  for (size_t at = 0; at + piece.size() <= text.size(); ++at)
    if (equalsIgnoringAsciiCase(text.substr(at, piece.size()), piece)) return true;
  return false;
}

}  // namespace kelvo
