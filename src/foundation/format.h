// printf-style texts with the placeholders %s %d %v %q %w used throughout the tray.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/error.h"

namespace kelvo {

// Double-quoted text with special characters escaped (%q).
std::string quoteText(std::string_view text);

namespace detail {
struct formatArg {
  enum class kind { text, integer, unsignedInteger, boolean, floating } k;
  std::string_view text;
  long long integer = 0;
  unsigned long long unsignedInteger = 0;
  bool boolean = false;
  double floating = 0;
};
inline formatArg toArg(std::string_view s) { return {formatArg::kind::text, s}; }
inline formatArg toArg(const std::string& s) { return {formatArg::kind::text, s}; }
inline formatArg toArg(const char* s) { return {formatArg::kind::text, s}; }
inline formatArg toArg(const Error& e) { return {formatArg::kind::text, e.text()}; }
inline formatArg toArg(bool b) { return {formatArg::kind::boolean, {}, 0, 0, b}; }
inline formatArg toArg(double d) { return {formatArg::kind::floating, {}, 0, 0, false, d}; }
template <std::signed_integral T>
  requires(!std::same_as<T, bool>)
formatArg toArg(T v) {
  return {formatArg::kind::integer, {}, static_cast<long long>(v)};
}
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
formatArg toArg(T v) {
  return {formatArg::kind::unsignedInteger, {}, 0, static_cast<unsigned long long>(v)};
}

std::string formatArgs(std::string_view format, const formatArg* args, std::size_t count);
}  // namespace detail

// formatText("service %s failed: %v (%s)", verb, err, out). Extra placeholders print "%!v(MISSING)".
template <class... Args>
std::string formatText(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::formatArgs(format, nullptr, 0);
  } else {
    const detail::formatArg list[] = {detail::toArg(args)...};
    return detail::formatArgs(format, list, sizeof...(Args));
  }
}

// The same, as an error whose text is the result (for %w the cause is kept by Error::wrap).
template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  return Error(formatText(format, args...));
}

}  // namespace kelvo
