#include "profile/runtime_profile.h"

namespace tarvelnost {

Result<std::string> patchProfile(commandContext& ctx, std::string_view yaml) {
  return patchProfileForRuntime(ctx, yaml, ctx.systemTunEnabled());
}

Result<std::string> patchProfileForRuntime(commandContext&, std::string_view yaml, bool) {
  return std::string(yaml);
}

std::string rewriteNodeHosts(commandContext&, std::string_view yaml) { return std::string(yaml); }

}  // namespace tarvelnost
