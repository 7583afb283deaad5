// The runtime profile: the subscription patched with the settings the core
// depends on, and node host rewrites.
#ifndef TARVELNOST_PROFILE_RUNTIME_PROFILE_H_
#define TARVELNOST_PROFILE_RUNTIME_PROFILE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "util/error.h"

namespace tarvelnost {

class yamlDocument;
struct yamlNode;

// The two public DNS-over-HTTPS resolvers that head the TUN profile's
// nameserver list.
struct DoHResolvers {
  std::string first;
  std::string second;
  // The deployment's TARVELNOST_DOH_RESOLVERS.
  static DoHResolvers fromBuild();
};

// The settings of the record that the runtime profile forces.
struct RuntimeSettings {
  int64_t mixedPort = 0;   // "mixed-port"
  std::string controller;  // "external-controller" and the console's origin
  std::string secret;      // "secret" (removed when empty)
  std::string uiDir;       // "external-ui" (made absolute)
  // The core's home directory (its -d), against which it resolves provider
  // files, and the program's own files and folders, which no provider
  // file may be.
  std::string home;
  std::vector<std::string> ownFiles;

  // The record's MixedPort, Controller and Secret, the console folder, the
  // data directory and the files of `paths` in it.
  static RuntimeSettings from(const config& cfg, const paths& p);
};

// Forces the top-level keys the core depends on, applies the TUN decision
// and keeps provider files inside the core's home, judging every key and
// value as the core's decoder reads it. Errors: "解析订阅配置失败: %w".
Result<std::string> patchProfileForRuntime(const RuntimeSettings& settings, std::string_view yaml,
                                           bool tunOn);
// The same with the resolvers given.
Result<std::string> patchProfileForRuntime(const RuntimeSettings& settings, std::string_view yaml,
                                           bool tunOn, const DoHResolvers& doh);
// The runtime profile as a document, for writing it out piece by piece
// (writeYAML with a sink): node hosts rewritten by `rewrites` and the
// patch above applied, from one parse. Its text is that of
// patchProfileForRuntime(settings, rewriteNodeHosts(rewrites, yaml), tunOn).
// `yaml` must outlive the document. Errors: "解析订阅配置失败: %w".
Result<std::unique_ptr<yamlDocument>> patchDocumentForRuntime(
    const RuntimeSettings& settings, std::string_view yaml, bool tunOn,
    const std::map<std::string, std::string>& rewrites);
// The same with the resolvers given.
Result<std::unique_ptr<yamlDocument>> patchDocumentForRuntime(
    const RuntimeSettings& settings, std::string_view yaml, bool tunOn,
    const std::map<std::string, std::string>& rewrites, const DoHResolvers& doh);
// TUN off: removes `tun` and leaves `dns` alone. TUN on: writes the whole
// `tun` section and completes `dns` (fake-IP, local listener, default
// resolvers where the subscription has none). `root` is the document's
// top-level mapping. Fails on a `dns.listen` the core could not read.
Error applyTunConfig(yamlDocument& doc, yamlNode* root, bool tunOn, const DoHResolvers& doh);
// Replaces proxy server hosts by the rewrite table (normalised host to
// host); returns the input unchanged when nothing changes or anything goes
// wrong.
std::string rewriteNodeHosts(const std::map<std::string, std::string>& table,
                             std::string_view yaml);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROFILE_RUNTIME_PROFILE_H_
