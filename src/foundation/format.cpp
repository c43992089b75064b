// printf-style texts with the placeholders %s %d %v %q %w used throughout the tray.
#include "foundation/format.h"

#include <cstdio>

namespace kelvo {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length; a stray continuation byte (0x80 to 0xBF) or anything
  // from 0xF8 up gives 0. Refusing a sequence cut short by the end of the text keeps the loop
  // below inside `s`.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length, this rejects overlong forms: C0 80 decodes to 0 with length 2, below the
  // minimum 0x80. Surrogates and values past 0x10FFFF are refused too.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// `digits` is a minimum width padded with zeros: value 7 with 2 digits gives "07".
std::string hexEscape(const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  return buf;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = utf8Length(text, i, cp);
    // Only this one byte is escaped and decoding resumes at the next, so the bytes C3 41 become
    // \xc3 followed by a plain A.
    if (len == 0) {
      out += hexEscape("\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += hexEscape("\\x", static_cast<unsigned>(cp), 2);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          out += hexEscape("\\u", static_cast<unsigned>(cp), 4);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace detail {

namespace {
std::string plain(const formatArg& a) {
  switch (a.k) {
    case formatArg::kind::text: return std::string(a.text);
    case formatArg::kind::integer: return std::to_string(a.integer);
    case formatArg::kind::unsignedInteger: return std::to_string(a.unsignedInteger);
    case formatArg::kind::boolean: return a.boolean ? "true" : "false";
    case formatArg::kind::floating: {
      char buf[64];
      // %g keeps six significant digits: 1234567.0 prints as 1.23457e+06.
      std::snprintf(buf, sizeof buf, "%g", a.floating);
      return buf;
    }
  }
  return {};
}
}  // namespace

// Walks the format once; each verb except %% takes the next argument in order, and surplus
// arguments are ignored.
std::string formatArgs(std::string_view format, const formatArg* args, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' that ends the format is copied as it stands, which also keeps the `++i` below in
    // range.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const formatArg& a = args[next++];
    if (verb == 'q') {
      out += quoteText(plain(a));
    } else if (verb == 'd' && a.k != formatArg::kind::integer && a.k != formatArg::kind::unsignedInteger) {
      // A mismatch stays visible in the text: `true` under %d prints "%!d(true)".
      out += "%!d(" + plain(a) + ")";
    } else {
      // Any other verb letter lands here as well and prints like %v.
      out += plain(a);  // %s %v %w %d
    }
  }
  return out;
}

}  // namespace detail
}  // namespace kelvo
