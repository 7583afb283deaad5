/*
 * Implements AtomicFile. open() creates a uniquely named temporary file beside the target and sets
 * its mode, write() and rewind() touch only that temporary file, and commit() syncs, closes and
 * renames it over the target, then syncs the directory. Until commit() clears tmp_, the destructor
 * unlinks the temporary file. writeFileAtomic chains open, write and commit, and returns the first
 * failure.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.h"

namespace tarvelnost {

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Error AtomicFile::open(const std::string& target, mode_t mode, ModePolicy policy) {
  target_ = target;
  struct stat st;
  // Only an existing regular target lends its permission bits (07777 keeps setuid, setgid and
  // sticky). A missing target or a directory leaves `mode` as given.
  if (policy == ModePolicy::keepExisting && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so "conf.yaml" keeps the whole name as
  // its base.
  std::string base = target.substr(target.rfind('/') + 1);
  std::string name = pathJoin(pathDir(target), "." + base + ".tmp-XXXXXX");
  // mkostemp rewrites the six X's of `name` in place, which is why it gets the string's writable
  // buffer.
  fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd_) return Error::fromErrno(errno, "open " + target);
  // tmp_ is set only once the file exists, so the destructor never unlinks a name it did not
  // create.
  tmp_ = name;
  // mkostemp creates the file as 0600, and fchmod applies the wanted mode exactly, without the
  // umask.
  if (::fchmod(fd_.get(), mode) != 0) return Error::fromErrno(errno, "chmod " + target);
  return {};
}

Error AtomicFile::write(std::string_view data) {
  if (int err = writeAll(fd_.get(), data)) return Error::fromErrno(err, "write " + target_);
  return {};
}

Error AtomicFile::rewind() {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return Error::fromErrno(errno, "write " + target_);
  }
  return {};
}

Error AtomicFile::commit() {
  if (::fsync(fd_.get()) != 0) return Error::fromErrno(errno, "sync " + target_);
  if (::close(fd_.release()) != 0) return Error::fromErrno(errno, "close " + target_);
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    return Error::fromErrno(errno, "rename " + target_);
  }
  // The temporary name no longer exists, so the destructor must not unlink it.
  tmp_.clear();
  // Make the rename itself durable.
  UniqueFd dir(::open(pathDir(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      ModePolicy policy) {
  AtomicFile file;
  TRY(file.open(path, mode, policy));
  TRY(file.write(data));
  return file.commit();
}

}  // namespace tarvelnost
