// What the outside peers expect of us, fixed in one place: the provider
// panel's endpoints and our User-Agent, and the proxy core's command line,
// data files and capabilities.
#ifndef TARVELNOST_APP_PEERS_H_
#define TARVELNOST_APP_PEERS_H_

#include <string>
#include <vector>

#include "build_settings.h"

namespace tarvelnost {

namespace panel {
// Sent on every request to the provider (panel, remote document, download).
inline constexpr char kUserAgent[] = "Tarvelnost-CLI/" TARVELNOST_VERSION;
// GET, no authorization: health check of a candidate API address.
inline constexpr char kHealthPath[] = "/api/v1/guest/comm/config";
// POST {"email","password"}: the account token.
inline constexpr char kLoginPath[] = "/api/v1/passport/auth/login";
// GET with Authorization: subscription token, link and plan.
inline constexpr char kSubscribeInfoPath[] = "/api/v1/user/getSubscribe";
// GET ?token=&flag=[&target=]: the Clash-format profile.
inline constexpr char kSubscribeDownloadPath[] = "/api/v1/client/subscribe";
// The response header of the download that is kept verbatim.
inline constexpr char kUserInfoHeader[] = "subscription-userinfo";
}  // namespace panel

namespace core {
// The core's executable name inside `bin`.
inline constexpr char kExecutableName[] = "mihomo";
// The geodata files the core reads from its -d directory, in order.
inline constexpr const char* kDataFiles[] = {"GEOIP.metadb", "GEOIP.dat", "GEOSITE.dat",
                                             "ASN.mmdb"};
// The file capabilities TUN needs, as setcap takes them.
inline constexpr char kCapabilityText[] = "cap_net_admin,cap_net_bind_service+ep";
inline constexpr char kCapNetAdmin[] = "cap_net_admin";
inline constexpr char kCapNetBindService[] = "cap_net_bind_service";

// The four argument pairs the core always runs with, in this order. The
// secret travels in the runtime profile (mode 0600), never on the command
// line where every local user could read it: the -secret value is left
// empty, which keeps the profile's secret in force.
inline std::vector<std::string> commandLine(const std::string& core, const std::string& home,
                                            const std::string& runtimeProfile,
                                            const std::string& controller) {
  return {core, "-d", home, "-f", runtimeProfile, "-ext-ctl", controller, "-secret", ""};
}
}  // namespace core

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_PEERS_H_
