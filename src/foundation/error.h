// Errors as values: the user-facing text, and the cause it wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // "prefix" + cause's text, keeping the cause retrievable (the %w of the texts).
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.text());
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// A value or the Error that stopped it. Its own type rather than an alias of std::expected only so that
// it can be [[nodiscard]] (libstdc++ 12 does not mark std::expected): dropping a failure then warns
// (-Wunused-result) instead of compiling silently, and a deliberate drop is written (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using base = std::expected<T, Error>;

 public:
  using base::base;
  Result() = default;
  // A plain std::expected, as the monadic members return it, converts back.
  Result(const base& e) : base(e) {}
  Result(base&& e) : base(std::move(e)) {}

  // result == value, as std::expected has it: std::expected's own operator is ambiguous with its
  // reversed form once an operand is a derived type, so this exact match takes the call.
  template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<base, U>)
  friend constexpr bool operator==(const Result& x, const U& v) {
    return x.has_value() && bool(*x == v);
  }
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace kelvo
