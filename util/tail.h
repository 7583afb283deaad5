// The end of a text file, for showing what a log said last.
#ifndef TARVELNOST_UTIL_TAIL_H_
#define TARVELNOST_UTIL_TAIL_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

// The last `count` lines of a text file (without their line ends), read
// from at most its last `maxBytes`; empty when it cannot be read.
std::vector<std::string> lastLines(const std::string& path, size_t count,
                                   size_t maxBytes = 64 * 1024);

// Where the last `count` lines of the open file `fd` (`size` bytes long)
// begin; the file's final line end closes its last line. Reads backwards in
// blocks: time linear in the bytes passed over, memory one block.
Result<off_t> lastLinesOffset(int fd, off_t size, size_t count);

// The last `maxBytes` of a file as they stand (all of a smaller one).
Result<std::string> readTail(const std::string& path, size_t maxBytes);

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_TAIL_H_
