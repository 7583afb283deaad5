// The controller's /proxies reply through the group choice and the node
// listing.
#include <cstdint>
#include <string>

#include "control/proxies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto proxies = tarvelnost::parseProxies(body);
  if (!proxies.ok()) return 0;
  for (const char* wanted : {"", "节点选择", "GLOBAL"}) {
    const tarvelnost::proxy* group = tarvelnost::chooseProxyGroup(*proxies, wanted);
    if (!group) continue;
    (void)tarvelnost::formatNodeList(*group, *proxies);
    if (const tarvelnost::proxy* global = proxies->find("GLOBAL")) {
      (void)tarvelnost::preferredGlobalTarget(*group, *global);
    }
  }
  return 0;
}
