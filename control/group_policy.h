// Which groups are the user's and which of them is the main group; what
// the GLOBAL selector may point at. Pure decisions over a proxyDictionary.
#ifndef TARVELNOST_CONTROL_GROUP_POLICY_H_
#define TARVELNOST_CONTROL_GROUP_POLICY_H_

#include <string>
#include <string_view>
#include <vector>

#include "control/proxy_dictionary.h"

namespace tarvelnost {

// The main group's names the user is likely to mean, most likely first.
inline constexpr const char* kPreferredGroupNames[] = {
    "节点选择", "🚀 节点选择", "Proxy", "PROXY", "代理", "Auto", "自动选择"};

// A group with members whose type is a selector, URL-test, fallback or
// load-balance type (any case). `p` may be null.
bool isSelectableGroup(const proxy* p);
// A selectable group not named GLOBAL, DIRECT or REJECT. `name` is tested
// (trimmed, any case); when it is blank, the proxy's own Name is.
bool isUserProxyGroup(std::string_view name, const proxy* p);
// A name the GLOBAL selector may be pointed at: not blank, not DIRECT,
// REJECT or REJECT-DROP (trimmed, any case).
bool usableProxyName(std::string_view name);
// Exact (case-sensitive, untrimmed) membership.
bool contains(const std::vector<std::string_view>& names, std::string_view name);

// The main group: the wanted group when it is a user group, else the first
// preferred name that is one, else the first user group in the order the
// GLOBAL group lists them (the profile's order), then any other by name.
// nullptr when no group qualifies. The pointer is into `proxies`.
const proxy* chooseProxyGroup(const proxyDictionary& proxies, std::string_view wanted);

// What GLOBAL should select for `group`: its current member, else the group
// itself, else its first member that GLOBAL lists; never DIRECT/REJECT.
// Empty when none of them is in GLOBAL.
std::string preferredGlobalTarget(const proxy& group, const proxy& global);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_GROUP_POLICY_H_
