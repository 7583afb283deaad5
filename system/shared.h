// What the system-integration commands (tun, service, proxy) share: their
// command word, the lookup of system tools, and children that inherit the
// terminal and are judged by their exit status.
#ifndef TARVELNOST_SYSTEM_SHARED_H_
#define TARVELNOST_SYSTEM_SHARED_H_

#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "util/error.h"

namespace tarvelnost {

// The first word after the command, trimmed of white space and lower-cased;
// "status" when no word was given (an empty word stays empty).
std::string commandWord(const Args& args);

// Full path of a system tool: the search path first, then /usr/sbin and
// /sbin, which an ordinary user's search path often leaves out.
std::optional<std::string> findSystemTool(const std::string& name);

// The error a child's non-zero status gives: "exit status N".
Error exitStatusError(int status);

// Runs `argv` with the client's standard streams (so sudo can ask for a
// password) and waits. A failure to start is returned unchanged; a
// non-zero status becomes exitStatusError.
Error runInheriting(const std::vector<std::string>& argv);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_SHARED_H_
