// An exclusive advisory lock on a file, for invocations that must not
// interleave (two writers of the same record).
#ifndef TARVELNOST_UTIL_LOCK_H_
#define TARVELNOST_UTIL_LOCK_H_

#include <string>

#include "util/error.h"

namespace tarvelnost {

// Holds an exclusive flock on a file for its lifetime. The descriptor is
// close-on-exec, so children never hold the lock after the process ends.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating, 0600, never through a symbolic link) `path` and takes
  // the lock, retrying every 100 ms for up to `waitMs`. The wait is the sum
  // of the pauses, each taken through sys().sleepMs, so a test's seam
  // decides how much real time it costs. Errors: the open's, or one whose
  // sysErrno() is EWOULDBLOCK when another holder kept it.
  static Result<FileLock> acquire(const std::string& path, int waitMs);

  bool held() const { return fd_ >= 0; }
  // Lets go of the lock early.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The writer lock this invocation holds, if any: the command front takes
// it before a writer reads the record; a command that goes on long after
// it has prepared (the service's foreground core) lets go of it early.
FileLock& invocationLock();

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_LOCK_H_
