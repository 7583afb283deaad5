/*
 * Builds the node listing as one string. formatNodeListWith lays out the group header and the
 * numbered members, and the two public formatters differ only in the callback that gives each
 * member's delay text: one reads stored history, the other a fresh delay map.
 */
#include "app/node_list.h"

#include <cstdint>

#include "util/strings.h"

namespace tarvelnost {

std::string formatNodeListWith(const proxy& group,
                               const std::function<std::string(std::string_view)>& delayText) {
  std::string out = "代理组: ";
  out.append(sanitizeForTerminal(group.Name)).append("\n");
  if (!group.Now.empty()) out.append("当前节点: ").append(sanitizeForTerminal(group.Now)).append("\n");
  int64_t number = 0;
  for (std::string_view member : group.All) {
    ++number;
    // The current member gets "*" and the others a space, so the columns line up. The match is on
    // the raw name, before sanitizing.
    out.append(member == group.Now ? "*" : " ").append(" [").append(std::to_string(number));
    out.append("] ").append(sanitizeForTerminal(member)).append("  ").append(delayText(member)).append("\n");
  }
  return out;
}

std::string formatNodeList(const proxy& group, const proxyDictionary& proxies) {
  return formatNodeListWith(group, [&](std::string_view member) -> std::string {
    const proxy* p = proxies.find(member);
    // A delay of 0 or below counts as none and shows "-".
    if (p && p->HistoryDelay() >= 1) return std::to_string(p->HistoryDelay()) + "ms";
    return "-";
  });
}

std::string formatTestedNodeList(const proxy& group, const delayMap& delays) {
  return formatNodeListWith(group, [&](std::string_view member) -> std::string {
    auto it = delays.find(member);
    // A member absent from the map is shown as timed out.
    return it == delays.end() ? "超时" : std::to_string(it->second) + "ms";
  });
}

}  // namespace tarvelnost
