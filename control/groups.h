// Groups and delay tests: the user groups in the profile's order, a group
// named by its position in that list, and a concurrent delay test of every
// member of a group.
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

// The user groups (isUserProxyGroup, tested with each key) in the order
// the GLOBAL selector lists them (the profile's order), then those GLOBAL
// does not list, by name. Position N of `groups`, of `--group N` and of
// the completion's group names is entry N-1 of this list, so every
// listing and every choice by position counts the same groups. Pointers
// are into `proxies`.
std::vector<const proxy*> userProxyGroups(const proxyDictionary& proxies);

// Selectable groups that are not user groups (GLOBAL, which `mode global`
// steers), by name: `groups` shows them without a position.
std::vector<const proxy*> otherSelectableGroups(const proxyDictionary& proxies);

// What a --group word names: a user group called exactly `word` wins (a
// node of that name does not count); else a word of decimal digits is a
// position (from 1) in userProxyGroups, and one past the list is the error
// "代理组序号超出范围: N，执行 tarvelnost-cli groups 查看可切换的代理组";
// else `word` unchanged.
Result<std::string> resolveGroupWord(const proxyDictionary& proxies, std::string_view word);

// Member delays of one test: name -> milliseconds; a member that failed or
// timed out is absent.
using delayMap = std::map<std::string, int64_t, std::less<>>;

// Tests every member of `group` at once through the core
// (GET /group/{name}/delay), waiting about `timeoutMs`. A reply that every
// member failed gives an empty map.
Result<delayMap> testGroupDelays(const controllerClient& ctl, std::string_view group,
                                 std::string_view testURL, int timeoutMs);

// The member with the lowest delay, never DIRECT/REJECT or one that failed;
// on a tie the earlier member in the group. Empty when none qualifies.
std::string fastestMember(const proxy& group, const delayMap& delays);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_GROUPS_H_
