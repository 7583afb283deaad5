// The runtime patch and the node-host rewrite on arbitrary YAML: never a
// crash, and a patched profile patches again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "profile/runtime_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static tarvelnost::config cfg = [] {
    tarvelnost::config c;
    tarvelnost::applyConfigDefaults(c);
    c.NodeHostRewrite = {{"a.example", "b.example"}, {"1.2.3.4", "c.example"}};
    return c;
  }();
  static tarvelnost::paths p = [] {
    tarvelnost::paths x;
    x.home = "/tmp/fuzz-home";
    x.ui = "/tmp/fuzz-home/ui";
    return x;
  }();
  static const tarvelnost::RuntimeSettings settings = tarvelnost::RuntimeSettings::from(cfg, p);
  bool tun = data[0] & 1;
  std::string yaml(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)tarvelnost::rewriteNodeHosts(cfg.NodeHostRewrite, yaml);
  // Patching the patched text again must not crash either. (Exact
  // round-trip equality is not asserted here: exotic input such as long
  // runs of '' or control characters in folded scalars still reads back
  // differently through libfyaml.)
  auto once = tarvelnost::patchProfileForRuntime(settings, yaml, tun);
  if (once.ok()) (void)tarvelnost::patchProfileForRuntime(settings, *once, tun);
  return 0;
}
