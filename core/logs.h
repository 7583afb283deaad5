// Following the core's log as it grows, also when a restart recreates the
// file (its last lines are util/tail.h's tailLines).
#ifndef TARVELNOST_CORE_LOGS_H_
#define TARVELNOST_CORE_LOGS_H_

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarvelnost {

// Follows the file from its current end (or, for a file that is missing,
// from the start once it appears), passing each new complete line to
// `onLine`. A file replaced by another or cut short is read again from its
// start. Returns when `onLine` returns false; otherwise never.
Error followLines(const std::string& path, const std::function<bool(std::string_view)>& onLine);

}  // namespace tarvelnost

#endif  // TARVELNOST_CORE_LOGS_H_
