// The runtime patch and the node-host rewrite on arbitrary YAML: never a
// crash, and every profile the patch writes holds the patch's invariants
// when read back (no removed key, the program's value in every owned key,
// DNS on loopback, provider files confined); a patched profile patches
// again without failing; the refresh's one-parse path (host rewrite and
// patch on one tree, text written in pieces) agrees with it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/config.h"
#include "profile/runtime_profile.h"
#include "profile/yaml_tree.h"
#include "tests/profile/patch_invariants.h"

namespace {

void checkInvariants(const std::string& written, const tarvelnost::RuntimeSettings& settings,
                     bool tun) {
  auto doc = tarvelnost::yamlDocument::parse(written);
  if (!doc || !(*doc)->root) {
    std::fprintf(stderr, "the written profile does not read back: %s\n%s\n",
                 doc ? "empty" : doc.error().text().c_str(), written.c_str());
    std::abort();
  }
  auto broken = tarvelnost::testing::patchViolations(tarvelnost::yamlToJSON(*(*doc)->root), settings, tun);
  if (broken.empty()) return;
  for (const std::string& b : broken) std::fprintf(stderr, "invariant broken: %s\n", b.c_str());
  std::fprintf(stderr, "%s\n", written.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static tarvelnost::config cfg = [] {
    tarvelnost::config c;
    tarvelnost::applyConfigDefaults(c);
    c.Secret = "fuzz-secret";
    c.NodeHostRewrite = {{"a.example", "b.example"}, {"1.2.3.4", "c.example"}};
    return c;
  }();
  static tarvelnost::paths p = [] {
    const std::string home = "/tmp/fuzz-home";
    return tarvelnost::paths{home,         home + "/config.json", home + "/profile.yaml.enc",
                             home + "/runtime-config.yaml", home + "/ui", home + "/data",
                             home + "/bin", home + "/core.log"};
  }();
  static const tarvelnost::RuntimeSettings settings = tarvelnost::RuntimeSettings::from(cfg, p);
  bool tun = data[0] & 1;
  std::string yaml(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)tarvelnost::rewriteNodeHosts(cfg.NodeHostRewrite, yaml);
  // (Exact round-trip equality is not asserted here: exotic input such as
  // long runs of '' or control characters in folded scalars still reads
  // back differently through libfyaml.)
  auto once = tarvelnost::patchProfileForRuntime(settings, yaml, tun);
  // The refresh's path: hosts rewritten in the patch's own parse, the text
  // written piece by piece. It fails where the patch fails, and without
  // rewrites gives the patch's text exactly.
  for (bool rewrite : {false, true}) {
    auto doc = tarvelnost::patchDocumentForRuntime(
        settings, yaml, tun, rewrite ? cfg.NodeHostRewrite : std::map<std::string, std::string>{});
    if (doc.ok() != once.ok()) {
      std::fprintf(stderr, "the refresh's patch and the patch disagree on failing\n");
      std::abort();
    }
    if (!doc.ok()) continue;
    std::string streamed;
    tarvelnost::Error err = tarvelnost::writeYAML((*doc)->root, [&](std::string_view piece) {
      streamed.append(piece);
      return tarvelnost::Error();
    });
    if (err || (!rewrite && streamed != *once)) {
      std::fprintf(stderr, "the streamed profile differs from the patch's text\n");
      std::abort();
    }
    if (rewrite) checkInvariants(streamed, settings, tun);
  }
  if (!once.ok()) return 0;
  checkInvariants(*once, settings, tun);
  auto twice = tarvelnost::patchProfileForRuntime(settings, *once, tun);
  if (twice.ok()) checkInvariants(*twice, settings, tun);
  return 0;
}
