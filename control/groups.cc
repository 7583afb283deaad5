/*
 * Lists, numbers and tests proxy groups. userGroupEntries fixes one order of user groups, GLOBAL's
 * listing first and then the rest by name. Both userProxyGroups and the position lookup in
 * resolveGroupWord use that order, so the numbers shown match the numbers accepted.
 * testGroupDelays asks the core to test a group, and fastestMember picks from its result.
 */
#include "control/groups.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "control/controller.h"
#include "util/json_limits.h"
#include "util/url.h"

#ifndef TARVELNOST_DELAY_TEST_URL
#define TARVELNOST_DELAY_TEST_URL "https://www.gstatic.com/generate_204"
#endif

namespace tarvelnost {
namespace {

// userProxyGroups with the dictionary key of each group (the name a later
// lookup finds it by).
std::vector<std::pair<std::string_view, const proxy*>> userGroupEntries(
    const proxyDictionary& proxies) {
  std::vector<std::pair<std::string_view, const proxy*>> out;
  auto listed = [&](const proxy* p) {
    // Dedupes by record, so a group GLOBAL lists twice appears once.
    return std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.second == p; });
  };
  if (const proxy* global = proxies.find("GLOBAL")) {
    for (std::string_view name : global->All) {
      const proxy* p = proxies.find(name);
      if (isUserProxyGroup(name, p) && !listed(p)) out.emplace_back(name, p);
    }
  }
  std::vector<std::pair<std::string_view, const proxy*>> rest;
  for (const auto& [name, p] : proxies) {
    if (isUserProxyGroup(name, &p) && !listed(&p)) rest.emplace_back(name, &p);
  }
  // Pairs sort by key first.
  std::sort(rest.begin(), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

std::string defaultDelayTestURL() { return TARVELNOST_DELAY_TEST_URL; }

std::vector<const proxy*> userProxyGroups(const proxyDictionary& proxies) {
  std::vector<const proxy*> out;
  for (const auto& g : userGroupEntries(proxies)) out.push_back(g.second);
  return out;
}

std::vector<const proxy*> otherSelectableGroups(const proxyDictionary& proxies) {
  std::vector<std::pair<std::string_view, const proxy*>> found;
  for (const auto& [name, p] : proxies) {
    if (isSelectableGroup(&p) && !isUserProxyGroup(name, &p)) found.emplace_back(name, &p);
  }
  std::sort(found.begin(), found.end());
  std::vector<const proxy*> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

Result<std::string> resolveGroupWord(const proxyDictionary& proxies, std::string_view word) {
  // An empty word, or the exact name of a user group, is returned as given, even when it is all
  // digits.
  if (word.empty() || isUserProxyGroup(word, proxies.find(word))) return std::string(word);
  if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(word);
  }
  auto groups = userGroupEntries(proxies);
  // More digits than any list has entries: out of range without parsing.
  size_t position = 0;
  // Nine digits at most fits std::stoul; a longer word keeps position 0 and takes the range error.
  // With groups A, B and C, "2" gives B, while "0" or "4" gives the error.
  if (word.size() <= 9) position = std::stoul(std::string(word));
  if (position < 1 || position > groups.size()) {
    return Error::make("代理组序号超出范围: " + std::string(word) +
                       "，执行 tarvelnost-cli groups 查看可切换的代理组");
  }
  return std::string(groups[position - 1].first);
}

Result<delayMap> testGroupDelays(const controllerClient& ctl, std::string_view group,
                                 std::string_view testURL, int timeoutMs) {
  std::string path = "/group/" + url::escapePathSegment(group) + "/delay?url=" +
                     url::queryEscape(testURL) + "&timeout=" + std::to_string(timeoutMs);
  // The core answers after its own limit; the request waits a little longer.
  controllerClient waiting = ctl;
  // For example, a 3000 ms test on a 4000 ms client waits max(4000, 8000) = 8000 ms.
  waiting.timeoutMs = std::max(ctl.timeoutMs, timeoutMs + 5000);
  std::string body;
  Error err = controllerGET(waiting, path, &body);
  delayMap out;
  // Every member failed: the core says so with 504.
  if (err.is(ErrorKind::controllerStatus, 504)) return out;
  if (err) return err;
  nlohmann::json reply;
  // A reply past the limits is never parsed; reply stays null and is reported as unparsable below.
  if (!checkJSONLimits(body, kMaxJSONValues)) {
    reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
  if (!reply.is_object()) return Error::make("核心返回的测速结果无法解析");
  for (const auto& [name, value] : reply.items()) {
    // Only positive integers are kept; a 0, negative or fractional delay leaves the member out, as
    // a failure.
    if (value.is_number_integer() && value.get<int64_t>() >= 1) out[name] = value.get<int64_t>();
  }
  return out;
}

std::string fastestMember(const proxy& group, const delayMap& delays) {
  std::string best;
  int64_t bestDelay = 0;
  for (std::string_view member : group.All) {
    if (!usableProxyName(member)) continue;
    auto it = delays.find(member);
    if (it == delays.end()) continue;
    // Strictly less, so on a tie the earlier member stays: with A at 120, B at 80 and C at 80, the
    // result is B.
    if (best.empty() || it->second < bestDelay) {
      best = std::string(member);
      bestDelay = it->second;
    }
  }
  return best;
}

}  // namespace tarvelnost
