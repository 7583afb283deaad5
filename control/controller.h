// The core's REST controller: plain HTTP with JSON bodies on loopback,
// with the 20-second limit of the invocation and never through a proxy.
#ifndef TARVELNOST_CONTROL_CONTROLLER_H_
#define TARVELNOST_CONTROL_CONTROLLER_H_

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/context.h"

namespace tarvelnost {

// "http://" + Controller.
std::string controllerURL(const commandContext& ctx);
// controllerURL + "/ui".
std::string uiURL(const commandContext& ctx);
// Escapes one path segment (a group or node name) for a request path.
std::string escapePathSegment(std::string_view name);

// GET controllerURL + path. On success `reply` (when given) holds the body
// as received (callers parse what they need with the parser they prefer).
Error controllerGET(commandContext& ctx, std::string_view path, std::string* reply = nullptr);
// Sends `body` as compact JSON with Content-Type application/json.
Error controllerJSON(commandContext& ctx, std::string_view method, std::string_view path,
                     const nlohmann::json& body, std::string* reply = nullptr);
// Sets Accept ("application/json") and, with a non-empty Secret,
// Authorization ("Bearer " + Secret) on `request`, sends it within the
// invocation's time limit and judges the reply: no reply at all gives
// "核心控制接口不可用，请先执行 tarvelnost-cli start"; a status outside 200..299
// gives "核心控制接口响应异常: HTTP %d"; an address that is not a valid URL or
// a body that cannot be read is returned as it is. On success `reply` gets
// the body unless it is empty or white space (then it stays untouched).
Error doController(commandContext& ctx, HttpRequest request, std::string* reply = nullptr);

Error controllerPUT(commandContext& ctx, std::string_view path, const nlohmann::json& body);
Error controllerPATCH(commandContext& ctx, std::string_view path, const nlohmann::json& body);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_CONTROLLER_H_
