// What the provider panel expects of us: its endpoints, the reply header
// we keep, and the User-Agent sent on every request to the provider.
#ifndef TARVELNOST_PROVIDER_PANEL_H_
#define TARVELNOST_PROVIDER_PANEL_H_

#include "build_settings.h"

namespace tarvelnost::panel {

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
// The response header of the download with the hours the provider suggests
// between refreshes.
inline constexpr char kUpdateIntervalHeader[] = "profile-update-interval";

}  // namespace tarvelnost::panel

#endif  // TARVELNOST_PROVIDER_PANEL_H_
