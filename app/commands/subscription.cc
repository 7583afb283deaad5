// `update`: the subscription refreshed from the panel.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "profile/runtime_profile.h"
#include "profile/subscription.h"
#include "provider/json_request.h"
#include "provider/panel.h"
#include "provider/usage.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

constexpr char kNotLoggedIn[] = "请先登录: tarvelnost-cli login <邮箱> [密码]";

}  // namespace

void printPlanWarnings(const std::string& userInfoHeader) {
  if (trimSpace(userInfoHeader).empty()) return;
  const std::vector<std::string> lines = planWarnings(parseUsageHeader(userInfoHeader), sys().now());
  if (lines.empty()) return;
  // Standard output first, so that a terminal shows the lines in order.
  std::fflush(stdout);
  for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
}

Error update(commandContext& ctx, const Args& args) {
  if (ctx.cfg.Token.empty()) return Error::make(kNotLoggedIn);
  TRY(ctx.ensureAPI(ForceDiscovery::no));
  nlohmann::json reply;
  TRY(ctx.api.getJSON(panel::kSubscribeInfoPath, ctx.cfg.Token, {}, reply));

  const nlohmann::json& record = dataMap(reply);
  std::string loginToken = firstString({member(record, "token"), member(reply, "token")});
  std::string link = firstString({member(record, "subscribe_url"), member(record, "subscribeUrl"),
                                  member(record, "url"), member(reply, "subscribe_url"),
                                  member(reply, "subscribeUrl"), member(reply, "url")});
  // A token in the panel's link wins; the link's own host and path are
  // never used: the download goes to the API address in use.
  std::string address = buildSubscribeURL(ctx.cfg.APIBaseURL, readSubscribeToken(link, loginToken));
  if (address.empty()) return Error::make(message(reply, kNoSubscribeURL));

  auto download = downloadProfile(ctx.api, ctx.cfg.NodeHostRewrite, address);
  if (!download) return download.error();
  auto patched = patchProfileForRuntime(ctx.runtimeSettings(), download->body, ctx.systemTunEnabled());
  if (!patched) return patched.error();
  // The download is no longer needed; the patched text is.
  download->body = std::string();

  PreviousFiles previous(ctx.paths);
  previous.keepProfile();
  if (Error err = writeEncryptedFile(ctx.paths.profileEnc, *patched, kProfilePurpose)) {
    previous.drop();
    return err;
  }
  previous.moveRuntimeAside();

  config next = ctx.cfg;
  next.SubscribeURL = address;
  next.ClientToken = readSubscribeToken(address, loginToken);
  next.PlanName = readPlanName(record);
  next.LastSubscriptionHeader = download->userInfo;
  next.ProfileUpdateInterval = parseUpdateIntervalHeader(download->updateInterval).value_or(0);
  next.SubscriptionUpdatedAt = sys().now();
  if (Error err = saveConfig(ctx.paths.configFile, next)) {
    previous.restore();
    return err;
  }
  previous.drop();
  ctx.cfg = next;

  std::printf("订阅已更新: %s\n", ctx.paths.profileEnc.c_str());
  // The plan name and the header are the panel's words.
  if (!ctx.cfg.PlanName.empty()) {
    std::printf("当前套餐: %s\n", sanitizeForTerminal(ctx.cfg.PlanName).c_str());
  }
  if (!download->userInfo.empty()) {
    std::printf("流量信息: %s\n", sanitizeForTerminal(download->userInfo).c_str());
  }
  printPlanWarnings(ctx.cfg.LastSubscriptionHeader);
  // Other words stay ignored, as they always were.
  if (std::find(args.begin(), args.end(), "--reload") != args.end()) return reloadRunningCore(ctx);
  return {};
}

}  // namespace tarvelnost
