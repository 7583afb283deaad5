// The end of a text file, for showing what a log said last: the one way
// the program reads the last lines of a file.
#ifndef TARVELNOST_UTIL_TAIL_H_
#define TARVELNOST_UTIL_TAIL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

// No bound on how much of the end of a file is read.
inline constexpr uint64_t kWholeTail = UINT64_MAX;

// Hands the last `count` lines of the file (without their "\n"; the
// file's final line end closes its last line) to `onLine`, oldest first,
// reading at most its last `maxBytes` bytes: a line cut at that bound is
// left out. A missing file has no lines. Reads backwards in blocks to find
// the start, then forwards to the size seen at first (a writer adding
// lines meanwhile does not extend the tail): time linear in the bytes
// passed over, memory one block and the longest line.
Error tailLines(const std::string& path, size_t count,
                const std::function<void(std::string_view)>& onLine, uint64_t maxBytes = kWholeTail);
// The same lines collected.
Result<std::vector<std::string>> tailLines(const std::string& path, size_t count,
                                           uint64_t maxBytes = kWholeTail);

// Where the last `count` lines of the open file `fd` (`size` bytes long)
// begin, looking no further back than `floor` (returned when reached).
Result<off_t> lastLinesOffset(int fd, off_t size, size_t count, off_t floor = 0);

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_TAIL_H_
