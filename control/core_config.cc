/*
 * Reads and changes the running core's settings over the controller, one request per call. Replies
 * parse without exceptions, so a malformed body or a mistyped field gives an empty result instead
 * of an error.
 */
#include "control/core_config.h"

#include <nlohmann/json.hpp>

#include "util/json_limits.h"
#include "util/strings.h"

namespace tarvelnost {

Result<runningConfig> readRunningConfig(const controllerClient& ctl) {
  std::string body;
  TRY(controllerGETRecord(ctl, "/configs", &body));
  TRY(checkJSONLimits(body));
  runningConfig out;
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // A body that failed to parse is a discarded value rather than an object, so it lands here too
  // and reads as an empty record.
  if (!reply.is_object()) return out;
  if (auto m = reply.find("mode"); m != reply.end() && m->is_string()) {
    out.mode = toLower(trimSpace(m->get<std::string>()));
  }
  if (auto t = reply.find("tun"); t != reply.end() && t->is_object()) {
    auto e = t->find("enable");
    // Only a JSON true counts: a missing field or the string "true" leaves TUN off.
    out.tunEnabled = e != t->end() && e->is_boolean() && e->get<bool>();
  }
  return out;
}

Result<std::string> readCoreVersion(const controllerClient& ctl) {
  std::string body;
  TRY(controllerGETRecord(ctl, "/version", &body));
  // Unlike the settings read, a reply past the limits gives an empty version rather than an error.
  if (checkJSONLimits(body)) return std::string();
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto v = reply.is_object() ? reply.find("version") : reply.end();
  if (v == reply.end() || !v->is_string()) return std::string();
  return v->get<std::string>();
}

std::string currentMode(const controllerClient& ctl) {
  Result<runningConfig> running = readRunningConfig(ctl);
  return running && running->mode ? *running->mode : std::string();
}

Error setMode(const controllerClient& ctl, std::string_view mode) {
  return controllerPATCH(ctl, "/configs", {{"mode", mode}});
}

Error loadProfile(const controllerClient& ctl, const std::string& absolutePath) {
  return controllerPUT(ctl, "/configs?force=true", {{"path", absolutePath}});
}

}  // namespace tarvelnost
