// The end of a text file, for showing what a log said last.
#ifndef TARVELNOST_UTIL_TAIL_H_
#define TARVELNOST_UTIL_TAIL_H_

#include <cstddef>
#include <string>
#include <vector>

namespace tarvelnost {

// The last `count` lines of a text file (without their line ends), read
// from at most its last `maxBytes`; empty when it cannot be read.
std::vector<std::string> lastLines(const std::string& path, size_t count,
                                   size_t maxBytes = 64 * 1024);

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_TAIL_H_
