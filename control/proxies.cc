#include "control/proxies.h"

#include <nlohmann/json.hpp>

#include "control/groups.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarvelnost {
namespace {

std::string proxiesPath(std::string_view group) { return "/proxies/" + url::escapePathSegment(group); }

}  // namespace

Result<proxyDictionary> fetchAllProxies(const controllerClient& ctl) {
  std::string body;
  TRY(controllerGET(ctl, "/proxies", &body));
  return parseProxies(std::move(body));
}

Result<proxyGroupChoice> fetchProxyGroup(const controllerClient& ctl, std::string_view wanted,
                                         std::string_view remembered) {
  std::string name = trimSpace(wanted);
  const bool named = !name.empty();
  // A group the user names may also be given by its place in `groups`;
  // that needs every group's list, so a number is read from the whole reply.
  bool maybePosition = named && name.find_first_not_of("0123456789") == std::string::npos;
  if (name.empty()) name = trimSpace(remembered);
  Result<proxyDictionary> parsed = proxyDictionary();
  if (maybePosition) {
    parsed = fetchAllProxies(ctl);
  } else {
    // Read as it arrives; a reply the quick scan leaves to the full reader
    // (or whose chosen group's list it did not keep) is asked for again
    // and read whole.
    proxiesStreamReader reader(name);
    TRY(controllerGETStreaming(ctl, "/proxies", [&](std::string_view piece) { reader.feed(piece); }));
    if (std::optional<proxyDictionary> quick = reader.finish()) {
      parsed = std::move(*quick);
    } else {
      std::string body;
      TRY(controllerGET(ctl, "/proxies", &body));
      parsed = parseProxiesFor(std::move(body), name);
    }
  }
  if (!parsed) return parsed.error();
  if (parsed->empty()) return Error::make("未读取到代理列表，请确认核心已启动");
  if (maybePosition) {
    auto resolved = resolveGroupWord(*parsed, name);
    if (!resolved) return resolved.error();
    name = std::move(*resolved);
  }
  const proxy* group = chooseProxyGroup(*parsed, name);
  if (!group) return Error::make("没有找到可切换的代理组");
  proxyGroupChoice choice{{}, *group, {}};
  if (named && !isUserProxyGroup(name, parsed->find(name))) choice.passedOver = name;
  choice.proxies = std::move(*parsed);
  return choice;
}

Error selectProxy(const controllerClient& ctl, std::string_view group, std::string_view member) {
  return controllerPUT(ctl, proxiesPath(group), {{"name", member}});
}

Result<std::string> syncGlobalProxy(const controllerClient& ctl, std::string_view remembered) {
  auto choice = fetchProxyGroup(ctl, "", remembered);
  if (!choice) return choice.error();
  const proxy* global = choice->proxies.find("GLOBAL");
  if (!isSelectableGroup(global)) return std::string();
  std::string target = preferredGlobalTarget(choice->group, *global);
  if (target.empty()) return target;
  TRY(selectProxy(ctl, global->Name, target));
  return target;
}

}  // namespace tarvelnost
