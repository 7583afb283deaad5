// The one owner of a file descriptor: closed on every way out.
#ifndef TARVELNOST_UTIL_FD_H_
#define TARVELNOST_UTIL_FD_H_

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace tarvelnost {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (negative: owns nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // True when a descriptor is owned.
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and owns `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, again after a short write or EINTR.
// 0 on success, else the errno of the write that failed.
inline int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_FD_H_
