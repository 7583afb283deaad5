/*
 * Decides, from a proxy dictionary alone, which groups count as the user's and which one is the
 * main group. isSelectableGroup and isUserProxyGroup are the filters every choice goes through.
 * chooseProxyGroup walks its sources in a fixed order, and preferredGlobalTarget picks what GLOBAL
 * should point at for the group chosen.
 */
#include "control/group_policy.h"

#include <algorithm>

#include "util/strings.h"

namespace tarvelnost {
namespace {

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; the bytes of names in other scripts, such as the preferred
    // Chinese names, stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool isSelectableGroup(const proxy* p) {
  if (!p || p->All.empty()) return false;
  // Matched as a substring of the lowered type, so "URLTest" matches urltest.
  std::string type = toLower(p->Type);
  for (const char* kind : {"selector", "urltest", "fallback", "loadbalance"}) {
    if (type.find(kind) != std::string::npos) return true;
  }
  return false;
}

bool isUserProxyGroup(std::string_view name, const proxy* p) {
  if (!isSelectableGroup(p)) return false;
  std::string tested = trimSpace(name);
  if (tested.empty()) tested = trimSpace(p->Name);
  tested = toUpperASCII(tested);
  return tested != "GLOBAL" && tested != "DIRECT" && tested != "REJECT";
}

bool usableProxyName(std::string_view name) {
  std::string n = toUpperASCII(trimSpace(name));
  return !n.empty() && n != "DIRECT" && n != "REJECT" && n != "REJECT-DROP";
}

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const proxy* chooseProxyGroup(const proxyDictionary& proxies, std::string_view wanted) {
  auto lookup = [&](std::string_view name) { return proxies.find(name); };
  if (!wanted.empty()) {
    // A wanted name that is no user group falls through to the other sources rather than failing.
    if (const proxy* p = lookup(wanted); isUserProxyGroup(wanted, p)) return p;
  }
  for (const char* name : kPreferredGroupNames) {
    if (const proxy* p = lookup(name); isUserProxyGroup(name, p)) return p;
  }
  // The same profile must always give the same group, so the remaining
  // groups are examined in the order the core's GLOBAL selector lists
  // them, which is the profile's order; groups GLOBAL does not list come
  // after, by name.
  if (const proxy* global = lookup("GLOBAL")) {
    for (std::string_view name : global->All) {
      if (const proxy* p = lookup(name); isUserProxyGroup(name, p)) return p;
    }
  }
  const std::string_view* best = nullptr;
  const proxy* found = nullptr;
  for (const auto& [name, p] : proxies) {
    // Keeps the least qualifying name, whatever order the dictionary iterates in.
    if ((!best || name < *best) && isUserProxyGroup(name, &p)) {
      best = &name;
      found = &p;
    }
  }
  return found;
}

std::string preferredGlobalTarget(const proxy& group, const proxy& global) {
  auto candidate = [&](std::string_view name) {
    return usableProxyName(name) && contains(global.All, name);
  };
  // The current member is tried first; when it is DIRECT or GLOBAL does not list it, the group's
  // own name is next.
  if (candidate(group.Now)) return std::string(group.Now);
  if (candidate(group.Name)) return std::string(group.Name);
  for (std::string_view member : group.All) {
    if (candidate(member)) return std::string(member);
  }
  return {};
}

}  // namespace tarvelnost
