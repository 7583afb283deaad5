// Groups and delay tests: the selectable groups in the profile's order, a
// group named by its position in that list, and a concurrent delay test of
// every member of a group.
#ifndef TARVELNOST_CONTROL_GROUPS_H_
#define TARVELNOST_CONTROL_GROUPS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/controller.h"
#include "control/proxies.h"

namespace tarvelnost {

// The address delay tests request unless the user names another.
std::string defaultDelayTestURL();

// Selector groups in the order the GLOBAL selector lists them (the
// profile's order), then Selector groups GLOBAL does not list (by name),
// then GLOBAL itself. Pointers are into `proxies`.
std::vector<const proxy*> selectableGroups(const proxyDictionary& proxies);

// What a --group word names: a group called exactly `word` wins (a node
// of that name does not count); else a
// position (from 1) in selectableGroups; else `word` unchanged.
std::string resolveGroupWord(const proxyDictionary& proxies, std::string_view word);

// Member delays of one test: name -> milliseconds; a member that failed or
// timed out is absent.
using delayMap = std::map<std::string, int64_t, std::less<>>;

// Tests every member of `group` at once through the core
// (GET /group/{name}/delay), waiting about `timeoutMs`. A reply that every
// member failed gives an empty map.
Result<delayMap> testGroupDelays(const controllerClient& ctl, std::string_view group,
                                 std::string_view url, int timeoutMs);

// The member with the lowest delay, never DIRECT/REJECT or one that failed;
// on a tie the earlier member in the group. Empty when none qualifies.
std::string fastestMember(const proxy& group, const delayMap& delays);

// The `nodes` listing with the delays of a fresh test ("超时" for a member
// that failed).
std::string formatTestedNodeList(const proxy& group, const delayMap& delays);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_GROUPS_H_
