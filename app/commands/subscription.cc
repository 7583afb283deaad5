// `update`: the subscription refreshed from the panel.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "profile/runtime_profile.h"
#include "profile/subscription.h"
#include "profile/yaml_tree.h"
#include "provider/http_transport.h"
#include "provider/json_request.h"
#include "provider/panel.h"
#include "provider/panel_replies.h"
#include "provider/usage.h"
#include "util/strings.h"
#include "util/system.h"
#include "app/runtime_files.h"
#include "control/core_config.h"
#include "control/controller.h"
#include "core/lifecycle.h"
#include "util/fs.h"
#include "util/json_limits.h"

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

  const subscribeInfo info = readSubscribeInfo(reply);
  // A token in the panel's link wins; the link's own host and path are
  // never used: the download goes to the API address in use.
  std::string address = buildSubscribeURL(ctx.cfg.APIBaseURL, readSubscribeToken(info.link, info.token));
  if (address.empty()) return Error::make(message(reply, kNoSubscribeURL));

  // The host rewrite happens in the patch's own parse, not in the download:
  // one tree of the subscription at a time.
  auto download = downloadProfile(ctx.api, {}, address);
  if (!download) return download.error();
  // The rest of the refresh needs no network: the network libraries leave
  // the process's memory before the subscription's tree joins the download.
  releaseCurlLibrary();
  auto patched = patchDocumentForRuntime(ctx.runtimeSettings(), download->body,
                                         ctx.systemTunEnabled(), ctx.cfg.NodeHostRewrite);
  if (!patched) return patched.error();

  // The profile is sealed into the file as it is written: its text is
  // never held whole beside the tree and the download.
  PreviousFiles previous(ctx.paths);
  previous.keepProfile();
  SealedFileWriter sealed;
  Error written = sealed.open(ctx.paths.profileEnc, kProfilePurpose);
  if (!written) {
    written = writeYAML((*patched)->root, [&](std::string_view piece) { return sealed.write(piece); });
  }
  if (!written) written = sealed.commit();
  if (written) {
    previous.drop();
    return written;
  }
  previous.moveRuntimeAside();
  // The tree and the download are no longer needed.
  patched->reset();
  download->body = std::string();

  config next = ctx.cfg;
  next.SubscribeURL = address;
  next.ClientToken = readSubscribeToken(address, info.token);
  next.PlanName = info.planName;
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

Error reloadRunningCore(commandContext& ctx) {
  // The core to reload is whichever runs this data directory's runtime
  // profile on the configured controller address: the one `start`
  // recorded, or the system service's, which records nothing. Its command
  // line says so; a reply on the address alone could be another data
  // directory's core.
  // With none (or none answering) the update stands and succeeds.
  auto none = [] {
    std::printf("没有找到运行中的核心，新订阅将在核心下次启动时生效\n");
    return Error();
  };
  const bool recorded = isCoreProcess(recordedPid(ctx.cfg.CorePID), ctx.paths.runtimeProfile);
  if (!recorded && findCoreOnController(ctx.paths.runtimeProfile, ctx.cfg.Controller) == 0) return none();
  const controllerClient ctl = ctx.controller();
  auto failed = [](const Error& cause) { return Error::wrap("订阅已更新，但运行中的核心未能载入", cause); };
  // The new runtime profile keeps the TUN state the running core has, so
  // the reload neither takes over nor releases the system's traffic.
  Result<runningConfig> running = readRunningConfig(ctl);
  if (!running) {
    if (!running.error().is(ErrorKind::controllerUnavailable)) return failed(running.error());
    return none();
  }
  const bool tunOn = running->tunEnabled;
  if (Error err = prepareRuntimeFiles(ctx, tunOn)) return failed(err);
  // The core takes only an absolute path (the data directory may be given
  // relative to the working directory).
  if (Error err = loadProfile(ctl, pathAbs(ctx.paths.runtimeProfile))) {
    return failed(err);
  }
  std::printf("运行中的核心已载入新订阅\n");
  return {};
}

}  // namespace tarvelnost
