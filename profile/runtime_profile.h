// The runtime profile: the subscription patched with the settings the core
// depends on, node host rewrites, and the files written before every run.
#ifndef TARVELNOST_PROFILE_RUNTIME_PROFILE_H_
#define TARVELNOST_PROFILE_RUNTIME_PROFILE_H_

#include <string>
#include <string_view>

#include "app/context.h"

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

// patchProfileForRuntime with TUN on exactly when the TUN switch is on.
Result<std::string> patchProfile(commandContext& ctx, std::string_view yaml);
// Forces the top-level keys the core depends on and applies the TUN
// decision. Errors: "解析订阅配置失败: %w".
Result<std::string> patchProfileForRuntime(commandContext& ctx, std::string_view yaml, bool tunOn);
// The same with the resolvers given.
Result<std::string> patchProfileForRuntime(commandContext& ctx, std::string_view yaml, bool tunOn,
                                           const DoHResolvers& doh);
// TUN off: removes `tun` and leaves `dns` alone. TUN on: writes the whole
// `tun` section and completes `dns` (fake-IP, local listener, default
// resolvers where the subscription has none). `root` is the document's
// top-level mapping.
void applyTunConfig(yamlDocument& doc, yamlNode* root, bool tunOn, const DoHResolvers& doh);
// Replaces proxy server hosts by the configuration's rewrite table; returns
// the input unchanged when nothing changes or anything goes wrong.
std::string rewriteNodeHosts(commandContext& ctx, std::string_view yaml);
// Puts the console and geodata files in place, opens the stored profile,
// patches it with `tunOn` and writes runtime-config.yaml (0600).
// Errors: those of the carried files, "读取订阅配置失败: %w", the patch's.
Error prepareRuntimeFiles(commandContext& ctx, bool tunOn);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROFILE_RUNTIME_PROFILE_H_
