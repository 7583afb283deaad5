// The node listing `nodes` prints: the group, its current member, and each
// member numbered from 1 with a delay text.
#ifndef TARVELNOST_APP_NODE_LIST_H_
#define TARVELNOST_APP_NODE_LIST_H_

#include <functional>
#include <string>
#include <string_view>

#include "control/groups.h"
#include "control/proxy_dictionary.h"

namespace tarvelnost {

// Each member with its latest delay ("87ms", or "-" when it has none or is
// missing from `proxies`).
std::string formatNodeList(const proxy& group, const proxyDictionary& proxies);
// Each member with the delay of a fresh test ("超时" for a member that
// failed).
std::string formatTestedNodeList(const proxy& group, const delayMap& delays);
// The layout with each member's delay text given by `delayText`. Every
// name is made safe for the terminal (they come from the controller).
std::string formatNodeListWith(const proxy& group,
                               const std::function<std::string(std::string_view)>& delayText);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_NODE_LIST_H_
