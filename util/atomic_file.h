// The one way the program replaces a file (writeFileAtomic in util/fs.h is
// this for content held in memory): the new content goes to a
// temporary file beside the target, and only commit() makes it the target
// (synced, renamed, the directory synced), so that a reader or a later run
// sees the old file or the whole new one, never a part.
#ifndef TARVELNOST_UTIL_ATOMIC_FILE_H_
#define TARVELNOST_UTIL_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"
#include "util/fs.h"

namespace tarvelnost {

class AtomicFile {
 public:
  AtomicFile() = default;
  // Without a commit the temporary file is removed.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file ".<name>.tmp-XXXXXX" beside `target`, with
  // the mode of an existing regular target, else `mode` (with
  // ModePolicy::always, `mode` whatever the target has).
  // Errors: "open <target>: ...", "chmod <target>: ...".
  Error open(const std::string& target, mode_t mode,
             ModePolicy policy = ModePolicy::keepExisting);
  // Appends `data`. Errors: "write <target>: ...".
  Error write(std::string_view data);
  // Drops what was written so far, for a second attempt.
  // Errors: "write <target>: ...".
  Error rewind();
  // The temporary file's descriptor (for writers that map or reserve it)
  // and the target's name.
  int fd() const { return fd_.get(); }
  const std::string& target() const { return target_; }
  // Syncs the content, renames it over the target and syncs the directory
  // so that the rename itself survives a crash.
  // Errors: "sync <target>: ...", "close <target>: ...", "rename <target>: ...".
  Error commit();

 private:
  std::string target_;
  std::string tmp_;
  UniqueFd fd_;
};

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_ATOMIC_FILE_H_
