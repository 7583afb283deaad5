/*
 * Finds a system tool by trying its bare name, then the /usr/sbin and /sbin copies, in order.
 */
#include "system/shared.h"

#include "util/system.h"

namespace tarvelnost {

std::optional<std::string> findSystemTool(const std::string& name) {
  for (const std::string& candidate : {name, "/usr/sbin/" + name, "/sbin/" + name}) {
    if (auto found = sys().lookPath(candidate)) return found;
  }
  return std::nullopt;
}

}  // namespace tarvelnost
