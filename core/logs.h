// Reading the core's log: its last lines, and following it as it grows,
// also when a restart recreates the file.
#ifndef TARVELNOST_CORE_LOGS_H_
#define TARVELNOST_CORE_LOGS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

// The last `n` lines of the file (without their newlines); empty when the
// file is missing or empty. Reads only the end of a large file.
Result<std::vector<std::string>> tailLines(const std::string& path, size_t n);

// The same, handing each line to `onLine` as it is read: time linear in
// the lines' bytes, memory one block (and the longest line).
Error tailLines(const std::string& path, size_t n, const std::function<void(std::string_view)>& onLine);

// Follows the file from its current end (or, for a file that is missing,
// from the start once it appears), passing each new complete line to
// `onLine`. A file replaced by another or cut short is read again from its
// start. Returns when `onLine` returns false; otherwise never.
Error followLines(const std::string& path, const std::function<bool(std::string_view)>& onLine);

}  // namespace tarvelnost

#endif  // TARVELNOST_CORE_LOGS_H_
