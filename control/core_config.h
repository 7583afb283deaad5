// The running core's version (GET /version) and settings (GET, PATCH and
// PUT /configs): what the commands read of them (the mode and whether TUN
// is up), switching the mode, and loading a profile file.
#ifndef TARVELNOST_CONTROL_CORE_CONFIG_H_
#define TARVELNOST_CONTROL_CORE_CONFIG_H_

#include <optional>
#include <string>
#include <string_view>

#include "control/controller.h"
#include "util/error.h"

namespace tarvelnost {

// What GET /configs reports that the commands read.
struct runningConfig {
  std::optional<std::string> mode;  // "mode", trimmed and in lower case
  bool tunEnabled = false;           // "tun"."enable": the core has its TUN device up
};

// GET /configs. Errors: the controller's, and a reply past the JSON limits
// (checkJSONLimits). A reply that is not a JSON object, or fields of
// another type, read as an empty record.
Result<runningConfig> readRunningConfig(const controllerClient& ctl);

// The core's mode in lower case; empty when it cannot be read.
std::string currentMode(const controllerClient& ctl);

// GET /version: the core's version text, empty when the reply names none.
// Errors: the controller's (any reply at all, even a refused secret, is
// not controllerUnavailable).
Result<std::string> readCoreVersion(const controllerClient& ctl);

// PATCH /configs switching the mode ("rule", "global", "direct").
Error setMode(const controllerClient& ctl, std::string_view mode);

// PUT /configs?force=true: the core loads the profile at `absolutePath`
// (the core takes only an absolute path).
Error loadProfile(const controllerClient& ctl, const std::string& absolutePath);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_CORE_CONFIG_H_
