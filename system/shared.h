// What the system integrations (TUN, service, desktop proxy) share: the
// lookup of system tools.
#ifndef TARVELNOST_SYSTEM_SHARED_H_
#define TARVELNOST_SYSTEM_SHARED_H_

#include <optional>
#include <string>

namespace tarvelnost {

// Full path of a system tool: the search path first, then /usr/sbin and
// /sbin, which an ordinary user's search path often leaves out.
std::optional<std::string> findSystemTool(const std::string& name);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_SHARED_H_
