// One error type for the whole program: a user-facing (Chinese) message plus
// an optional wrapped cause. Operations return an `Error` (empty on success)
// or a `Result<T>`; only main() prints an error and ends the process.
#ifndef TARVELNOST_UTIL_ERROR_H_
#define TARVELNOST_UTIL_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvelnost {

class [[nodiscard]] Error {
 public:
  // Success: no error.
  Error() = default;

  // A failure whose whole text is `message`.
  static Error make(std::string message);
  // A failure that adds context to `cause`: its text is "message: cause".
  // Wrapping a success gives a failure with `message` alone.
  static Error wrap(std::string message, Error cause);
  // A failure from an errno value, worded as the platform words it
  // ("open /x: No such file or directory" style when `what` is given).
  static Error fromErrno(int err, std::string_view what = {});

  // True when this is a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }

  // The full text: own message followed by ": " and the cause's text.
  std::string text() const;
  // The own message, without the cause.
  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has exactly `message` as
  // its own message. Lets callers recognise a cause through wrapping.
  bool is(std::string_view message) const;
  // errno of a platform error anywhere in the chain, 0 when there is none.
  int sysErrno() const;

 private:
  bool failed_ = false;
  int errno_ = 0;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace tarvelnost

// Returns the error of an expression that yields an Error, if it failed.
#define TRY(expr)                         \
  do {                                    \
    ::tarvelnost::Error _e = (expr);      \
    if (_e) return _e;                    \
  } while (0)

#endif  // TARVELNOST_UTIL_ERROR_H_
