#include "control/groups.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "control/controller.h"
#include "util/json_limits.h"

#ifndef TARVELNOST_DELAY_TEST_URL
#define TARVELNOST_DELAY_TEST_URL "https://www.gstatic.com/generate_204"
#endif

namespace tarvelnost {
namespace {

bool isSelector(const proxy* p) {
  return p && !p->All.empty() && p->Type == "Selector";
}

// Query-string escaping: unreserved characters stay, the rest is %XX.
std::string escapeQuery(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace

std::string defaultDelayTestURL() { return TARVELNOST_DELAY_TEST_URL; }

std::vector<const proxy*> selectableGroups(const proxyDictionary& proxies) {
  std::vector<const proxy*> out;
  const proxy* global = proxies.find("GLOBAL");
  auto add = [&](const proxy* p) {
    if (p != global && isSelector(p) && std::find(out.begin(), out.end(), p) == out.end()) {
      out.push_back(p);
    }
  };
  if (global) {
    for (std::string_view name : global->All) add(proxies.find(name));
  }
  std::vector<std::pair<std::string_view, const proxy*>> rest;
  for (const auto& [name, p] : proxies) {
    if (&p != global && isSelector(&p) && std::find(out.begin(), out.end(), &p) == out.end()) {
      rest.emplace_back(name, &p);
    }
  }
  std::sort(rest.begin(), rest.end());
  for (const auto& r : rest) out.push_back(r.second);
  if (isSelectableGroup(global)) out.push_back(global);
  return out;
}

std::string resolveGroupWord(const proxyDictionary& proxies, std::string_view word) {
  if (word.empty() || isSelectableGroup(proxies.find(word))) return std::string(word);
  if (word.size() > 4 || !std::all_of(word.begin(), word.end(),
                                      [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(word);
  }
  size_t position = std::stoul(std::string(word));
  auto groups = selectableGroups(proxies);
  if (position < 1 || position > groups.size()) return std::string(word);
  return std::string(groups[position - 1]->Name);
}

Result<delayMap> testGroupDelays(const controllerClient& ctl, std::string_view group,
                                 std::string_view url, int timeoutMs) {
  std::string path = "/group/" + escapePathSegment(group) + "/delay?url=" + escapeQuery(url) +
                     "&timeout=" + std::to_string(timeoutMs);
  // The core answers after its own limit; the request waits a little longer.
  controllerClient waiting = ctl;
  waiting.timeoutMs = std::max(ctl.timeoutMs, timeoutMs + 5000);
  std::string body;
  Error err = controllerGET(waiting, path, &body);
  delayMap out;
  // Every member failed: the core says so with 504.
  if (err.is(ErrorKind::controllerStatus, 504)) return out;
  if (err) return err;
  nlohmann::json reply;
  if (!checkJSONLimits(body, kMaxJSONValues)) {
    reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
  if (!reply.is_object()) return Error::make("核心返回的测速结果无法解析");
  for (const auto& [name, value] : reply.items()) {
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
    if (best.empty() || it->second < bestDelay) {
      best = std::string(member);
      bestDelay = it->second;
    }
  }
  return best;
}

std::string formatTestedNodeList(const proxy& group, const delayMap& delays) {
  return formatNodeListWith(group, [&](std::string_view member) -> std::string {
    auto it = delays.find(member);
    return it == delays.end() ? "超时" : std::to_string(it->second) + "ms";
  });
}

}  // namespace tarvelnost
