// Errors as values: the user-facing text, and the cause it wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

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

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace kelvo
