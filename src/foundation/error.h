// Errors as values: the user-facing text, its kind, and the cause it wraps.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelvo {

// What a failure means for whoever decides what comes next. The text is for people; code decides by the kind.
enum class errorKind {
  failed,     // anything else: the text says what
  cancelled,  // stopped because someone asked it to stop
  declined,   // the user said no (the administrator's approval prompt)
  refused,    // the other side would not do it (a request it does not take)
  notFound,   // what was asked for does not exist
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, errorKind kind = errorKind::failed) : text_(std::move(text)), kind_(kind) {}
  // A failure the system reported with an error code (Windows: GetLastError's), kept beside the text so
  // that what to do next can be chosen from it.
  Error(std::string text, std::uint32_t code) : text_(std::move(text)), code_(code) {}
  // "prefix" + cause's text, keeping the cause retrievable (the %w of the texts), its code and its kind.
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.text(), cause.code());
    e.kind_ = cause.kind();
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  // The system's error code behind the text; 0 when there is none.
  std::uint32_t code() const { return code_; }
  errorKind kind() const { return kind_; }
  bool is(errorKind kind) const { return kind_ == kind; }

 private:
  std::string text_;
  std::uint32_t code_ = 0;
  errorKind kind_ = errorKind::failed;
  std::shared_ptr<const Error> cause_;
};

// Errors of a kind other than failed, each with the text people read.
inline Error cancelledError(std::string text = "cancelled") { return Error(std::move(text), errorKind::cancelled); }
inline Error declinedError(std::string text) { return Error(std::move(text), errorKind::declined); }
inline Error refusedError(std::string text) { return Error(std::move(text), errorKind::refused); }
inline Error notFoundError(std::string text) { return Error(std::move(text), errorKind::notFound); }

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
