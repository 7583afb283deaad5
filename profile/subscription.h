// Subscription refresh: the `update` command, the download address and its
// candidates, the download itself and the plausibility test of its body.
#ifndef TARVELNOST_PROFILE_SUBSCRIPTION_H_
#define TARVELNOST_PROFILE_SUBSCRIPTION_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/context.h"

namespace tarvelnost {

// `update`: asks the panel for the subscription, downloads the profile,
// patches it, stores it sealed in profile.yaml.enc, deletes the runtime
// profile and records the address, token, plan and traffic header. A
// failure leaves the stored profile, the runtime profile and the recorded
// fields (in memory and on disk) as they were. The words after the
// command are ignored.
Error update(commandContext& ctx, const Args& args);

// The first `token` query parameter of `link` when the link parses as an
// address and that value is non-empty (untrimmed); otherwise `fallback`.
std::string readSubscribeToken(std::string_view link, std::string_view fallback);

// The plan name of a subscription record: plan.name (plan an object), then
// plan_name, then planName, the first non-blank string, trimmed; else "".
std::string readPlanName(const nlohmann::json& record);

// APIBaseURL + "/api/v1/client/subscribe?flag=flclash&token=<token>"
// (form-encoded, keys in ascending order); empty when the token or
// APIBaseURL is empty.
std::string buildSubscribeURL(const commandContext& ctx, std::string_view token);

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
};

// Tries the candidates of `address` in order; the first 2xx answer that
// looks like a Clash profile wins. Otherwise the last candidate's error: a
// transport error, "订阅返回的不是 Clash 配置" or "订阅下载失败: HTTP %d".
Result<DownloadedProfile> downloadProfile(commandContext& ctx, std::string_view address);

// True when `body`, after leading BOMs and white space, starts with
// proxies:, proxy-groups:, mixed-port:, port: or rules:, or contains a
// line starting with proxies:, proxy-groups: or rules:.
bool looksLikeClashYAML(std::string_view body);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROFILE_SUBSCRIPTION_H_
