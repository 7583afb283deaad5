// Files: whole-file reads, atomic writes that keep an existing file's mode,
// directory creation and lexical path joining.
#ifndef TARVELNOST_UTIL_FS_H_
#define TARVELNOST_UTIL_FS_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace tarvelnost {

// The whole file. A missing file is an error whose sysErrno() is ENOENT;
// the text reads "open <path>: No such file or directory".
Result<std::string> readFile(const std::string& path);

// Whether an existing file keeps its own mode or gets the one asked for.
enum class ModePolicy { keepExisting, always };

// Replaces `path` with `data` atomically: a temporary file in the same
// directory is written, synced and renamed over the target, so readers see
// either the old or the new complete file. A new file gets `mode`; an
// existing one keeps its mode unless `policy` is `always`.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      ModePolicy policy = ModePolicy::keepExisting);

// Creates `path` and missing parents with `mode`; existing ones keep theirs.
// Parents are the path's own leading elements, as written: "a/../b" creates
// "a" and then "b" beside it, which is what the kernel resolves it to.
Error mkdirAll(const std::string& path, mode_t mode);

// Joins path elements and cleans the result lexically: duplicate
// separators and "." elements go, ".." removes the element before it.
// "./x" joined with "config.json" gives "x/config.json".
std::string pathJoin(std::string_view a, std::string_view b);
// Lexical clean of one path, as pathJoin does it.
std::string pathClean(std::string_view p);
// The directory part ("." when there is none).
std::string pathDir(std::string_view p);
// The path made absolute against the working directory (cleaned).
std::string pathAbs(std::string_view p);

bool fileExists(const std::string& path);

// Succeeds when `path` exists; a missing file gives `missing`, any other
// failure to examine it is returned as the platform reports it
// ("stat <path>: ...").
Error requireFile(const std::string& path, const char* missing);

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_FS_H_
