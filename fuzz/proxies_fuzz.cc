// The controller's /proxies reply through the group choice and the node
// listing, read in full and by the quick reader the commands use, which
// must agree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/node_list.h"
#include "control/proxies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  // The full parse is the reference that the quick and streamed readers are compared against.
  auto proxies = tarvelnost::parseProxies(body);
  for (const char* wanted : {"", "节点选择"}) {
    auto quick = tarvelnost::parseProxiesFor(body, wanted);
    // The quick reader must succeed exactly when the full parse succeeds; on failure the error
    // texts must also match.
    if (quick.ok() != proxies.ok()) __builtin_trap();
    // Arriving in pieces: the same answer, or a request to read it whole.
    tarvelnost::proxiesStreamReader reader(wanted);
    // The piece size comes from the input length. An odd size gives 1 to 13 bytes, for example 15
    // becomes 1+2=3. An even size gives 64 to 160 bytes, for example 20 becomes 64+20=84.
    size_t piece = size % 2 ? 1 + size % 13 : 64 + size % 97;
    for (size_t at = 0; at < body.size(); at += piece) reader.feed(std::string_view(body).substr(at, piece));
    // A nullopt result means the reader asks for the body whole. A value returned for a body the
    // full parse rejects traps.
    std::optional<tarvelnost::proxyDictionary> streamed = reader.finish();
    if (!proxies.ok()) {
      if (streamed) __builtin_trap();
      if (quick.error().text() != proxies.error().text()) __builtin_trap();
      continue;
    }
    const tarvelnost::proxy* a = tarvelnost::chooseProxyGroup(*proxies, wanted);
    const tarvelnost::proxy* b = tarvelnost::chooseProxyGroup(*quick, wanted);
    // All three readers must agree on whether a group is chosen and must give the same node
    // listing for it.
    if ((a == nullptr) != (b == nullptr)) __builtin_trap();
    if (a && tarvelnost::formatNodeList(*a, *proxies) != tarvelnost::formatNodeList(*b, *quick)) {
      __builtin_trap();
    }
    if (streamed) {
      const tarvelnost::proxy* c = tarvelnost::chooseProxyGroup(*streamed, wanted);
      if ((a == nullptr) != (c == nullptr)) __builtin_trap();
      if (a && tarvelnost::formatNodeList(*a, *proxies) != tarvelnost::formatNodeList(*c, *streamed)) {
        __builtin_trap();
      }
    }
  }
  if (!proxies.ok()) return 0;
  // Adds "GLOBAL" as a wanted group and runs preferredGlobalTarget; these calls are checked only
  // for crashes.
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
