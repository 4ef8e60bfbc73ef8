// The error value used throughout the helper: a message, an optional wrapped
// cause and an identity, so that distinguished errors are recognised by
// walking the chain rather than by comparing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillon {

class Error {
 public:
  // An empty Error means "no error".
  Error() = default;

  // A new error with the given text and no cause.
  explicit Error(std::string text);

  // Wraps `cause` behind a prefix: the text becomes prefix + cause's text and
  // the cause stays recognisable through `is`. Wrapping an empty Error yields
  // an empty Error.
  static Error wrap(std::string_view prefix, const Error& cause);

  // Wraps `cause` with a text that does not repeat the cause's text.
  static Error withCause(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for "no error".
  const std::string& message() const;

  // The wrapped cause, or an empty Error.
  Error cause() const;

  // True when this error or any error in its chain of causes is `target`
  // (the same distinguished error value, not merely the same text).
  bool is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function returning Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace quillon
