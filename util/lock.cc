/*
 * FileLock is a move-only owner of one locked descriptor, taken by polling a non-blocking flock.
 */
#include "util/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/system.h"

namespace tarvelnost {
namespace {

constexpr int kRetryMs = 100;

}  // namespace

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
  fd_ = -1;
}

FileLock& invocationLock() {
  static FileLock lock;
  return lock;
}

Result<FileLock> FileLock::acquire(const std::string& path, int waitMs) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::fromErrno(errno, "open " + path);
  // Owned before the loop, so each error return below closes the descriptor.
  FileLock lock(fd);
  for (int waited = 0;; waited += kRetryMs) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    int err = errno;
    if (err == EINTR) continue;
    // With waitMs 250 the tries come at 0, 100, 200 and 300 and the fourth failure returns, after
    // 300 ms of pauses; waitMs 0 tries once.
    if (err != EWOULDBLOCK || waited >= waitMs) return Error::fromErrno(err, "flock " + path);
    sys().sleepMs(kRetryMs);
  }
}

}  // namespace tarvelnost
