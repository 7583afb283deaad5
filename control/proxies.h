// Node switching over the controller: fetching the main group (read the
// quick way, or whole when it must be), selecting a member, and keeping the
// core's GLOBAL selector aligned with the chosen node.
#ifndef TARVELNOST_CONTROL_PROXIES_H_
#define TARVELNOST_CONTROL_PROXIES_H_

#include <string>
#include <string_view>

#include "control/controller.h"
#include "control/group_policy.h"
#include "control/proxies_scan.h"
#include "control/proxy_dictionary.h"
#include "util/error.h"

namespace tarvelnost {

// GET /proxies read whole by the full reader: every group with its member
// list (an empty dictionary when the core reports none).
Result<proxyDictionary> fetchAllProxies(const controllerClient& ctl);

// The proxy dictionary and the main group chosen from it.
struct proxyGroupChoice {
  proxyDictionary proxies;
  proxy group;
  // The `wanted` name (trimmed) when it named no user group and `group` is
  // the fallback; empty otherwise.
  std::string passedOver;
};
// GET /proxies and chooseProxyGroup with `wanted`, else `remembered` (the
// record's SelectorGroup). A `wanted` of decimal digits that is no user
// group's name is a position (resolveGroupWord). Errors: the controller's,
// "未读取到代理列表，请确认核心已启动", the position's range error,
// "没有找到可切换的代理组".
Result<proxyGroupChoice> fetchProxyGroup(const controllerClient& ctl, std::string_view wanted,
                                         std::string_view remembered);

// PUT /proxies/<group> selecting `member`.
Error selectProxy(const controllerClient& ctl, std::string_view group, std::string_view member);
// Points the core's GLOBAL selector at preferredGlobalTarget of the main
// group. Returns the name selected, empty when nothing was selected.
Result<std::string> syncGlobalProxy(const controllerClient& ctl, std::string_view remembered);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_PROXIES_H_
