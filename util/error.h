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

// What a failure is, for the callers that act on it; the message is what the
// user reads and is never compared. A kind is set where the error is made
// and stays recognisable through wrapping (`Error::is(ErrorKind)`).
enum class ErrorKind {
  other,                  // nothing a caller tells apart
  controllerUnavailable,  // the core's controller gave no reply at all
  controllerStatus,       // the controller replied outside 200..299; code() is the status
  notRunning,             // no core is recorded as running
  coreExited,             // the core exited before its controller answered
  timeout,                // a wait ran out of time
  exitStatus,             // the process ends with code() as its status, not 1
};

class [[nodiscard]] Error {
 public:
  // Success: no error.
  Error() = default;

  // A failure whose whole text is `message`.
  static Error make(std::string message);
  // A failure of `kind` whose whole text is `message`; `code` is a number
  // that goes with the kind (the HTTP status of controllerStatus).
  static Error make(ErrorKind kind, std::string message, int code = 0);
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
  // The kind given when this error was made (`other` for a wrapper).
  ErrorKind kind() const { return kind_; }
  // The number made with the kind, 0 when none was given.
  int code() const { return code_; }
  // True when this error or any error it wraps is of `kind`.
  bool is(ErrorKind kind) const;
  // True when this error or any error it wraps is of `kind` with `code`.
  bool is(ErrorKind kind, int code) const;
  // True when this error or any error it wraps has exactly `message` as
  // its own message (for tests that pin a cause; program code tests kinds).
  bool is(std::string_view message) const;
  // errno of a platform error anywhere in the chain, 0 when there is none.
  int sysErrno() const;

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::other;
  int code_ = 0;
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
