/*
 * Builds and queries chained errors. make marks a failure and stores its message, wrap nests a
 * failed cause behind a shared pointer, and fromErrno also records errno. text() joins messages
 * down the chain, while is() and sysErrno() walk from the outer error to the innermost cause.
 */
#include "util/error.h"

#include <cstring>

namespace tarvelnost {

Error Error::make(std::string message) {
  Error e;
  e.failed_ = true;
  e.message_ = std::move(message);
  return e;
}

Error Error::make(ErrorKind kind, std::string message, int code) {
  Error e = make(std::move(message));
  e.kind_ = kind;
  e.code_ = code;
  return e;
}

Error Error::wrap(std::string message, Error cause) {
  Error e = make(std::move(message));
  // A successful cause is dropped, so text() then gives `message` alone.
  if (cause) e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromErrno(int err, std::string_view what) {
  std::string text = std::strerror(err);
  // Without `what`, only the strerror text remains, such as "No such file or directory" for
  // ENOENT. With "open /x" it becomes "open /x: No such file or directory".
  Error e = make(what.empty() ? text : std::string(what) + ": " + text);
  e.errno_ = err;
  return e;
}

std::string Error::text() const {
  if (!cause_) return message_;
  // For wrap("load", fromErrno(ENOENT, "open x")) this gives "load: open x: No such file or
  // directory".
  return message_ + ": " + cause_->text();
}

bool Error::is(std::string_view message) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->failed_ && e->message_ == message) return true;
  }
  return false;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->failed_ && e->kind_ == kind) return true;
  }
  return false;
}

bool Error::is(ErrorKind kind, int code) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->failed_ && e->kind_ == kind && e->code_ == code) return true;
  }
  return false;
}

int Error::sysErrno() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    // The errno nearest the outer error wins. A wrapper made by wrap() has none, so the search
    // goes on to its cause.
    if (e->errno_) return e->errno_;
  }
  return 0;
}

}  // namespace tarvelnost
