// Subscription refresh: the download address and its candidates, the
// download itself, the plausibility test of its body, and the guard that
// keeps the previous profile files until the new state is saved.
#ifndef TARVELNOST_PROFILE_SUBSCRIPTION_H_
#define TARVELNOST_PROFILE_SUBSCRIPTION_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/paths.h"
#include "provider/api_client.h"
#include "util/error.h"

namespace tarvelnost {

// The first `token` query parameter of `link` when the link parses as an
// address and that value is non-empty (untrimmed); otherwise `fallback`.
std::string readSubscribeToken(std::string_view link, std::string_view fallback);

// base + "/api/v1/client/subscribe?flag=flclash&token=<token>"
// (form-encoded, keys in ascending order); empty when the token or the
// base (the API address) is empty.
std::string buildSubscribeURL(std::string_view base, std::string_view token);

// The candidate download addresses: `address` with flag=flclash, as it is,
// with flag=clash, flag=clashmeta, and with target=clash, duplicates and
// empty texts dropped.
std::vector<std::string> clashSubscribeURLs(std::string_view address);

// `address` with each override replacing every value of its parameter (or
// adding it), the whole query re-encoded in form encoding with keys in
// ascending byte order; scheme (lower-cased), host, path and fragment kept.
// An address that does not parse is returned unchanged.
std::string replaceQuery(std::string_view address, const std::map<std::string, std::string>& overrides);

// `texts` without empty texts and without later repeats, in order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& texts);

struct DownloadedProfile {
  std::string body;      // after node host rewriting
  std::string userInfo;  // the subscription-userinfo header, or empty
  std::string updateInterval;  // the profile-update-interval header, or empty
};

// Tries the candidates of `address` in order; the first 2xx answer that
// looks like a Clash profile wins. Otherwise the last candidate's error: a
// transport error, "订阅返回的不是 Clash 配置" or "订阅下载失败: HTTP %d".
// Bodies are rewritten with `rewrites` (rewriteNodeHosts) when it is not
// empty (the refresh passes none and rewrites in the runtime patch's parse).
Result<DownloadedProfile> downloadProfile(apiClient& api,
                                          const std::map<std::string, std::string>& rewrites,
                                          std::string_view address);

// True when `body`, after leading BOMs and white space, starts with
// proxies:, proxy-groups:, mixed-port:, port: or rules:, or contains a
// line starting with proxies:, proxy-groups: or rules:.
bool looksLikeClashYAML(std::string_view body);

// The error when the panel names no subscription to download.
inline constexpr char kNoSubscribeURL[] = "未获取到订阅链接";

// The sealing purpose of the stored profile (profile.yaml.enc).
inline constexpr char kProfilePurpose[] = "profile";

// The previous profile and runtime profile stay reachable under side names
// until the configuration that names the new profile is saved, so that a
// failed save can put everything back.
class PreviousFiles {
 public:
  explicit PreviousFiles(const paths& p);
  PreviousFiles(const PreviousFiles&) = delete;
  PreviousFiles& operator=(const PreviousFiles&) = delete;

  // Keeps a second name for the stored profile before it is replaced.
  void keepProfile();
  // Moves the runtime profile aside (the next start writes it afresh).
  void moveRuntimeAside();
  // Puts both back as they were.
  void restore();
  // The new state is saved: the previous files go.
  void drop();

 private:
  enum class Kept { nothing, absent, linked, bytes };
  std::string profile_, runtime_, profileKeep_, runtimeKeep_;
  Kept kept_ = Kept::nothing;
  bool movedRuntime_ = false;
  std::string profileBytes_;
};

// The number of entries of the top-level `proxies` list of a profile's
// YAML text (0 when there is none); the reader's error when it does not
// parse.
Result<size_t> countProfileProxies(std::string_view yaml);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROFILE_SUBSCRIPTION_H_
