// `service`: the systemd service that takes over the system's traffic, and
// the foreground run the unit starts.
#include <cstdio>

#include "app/commands.h"
#include "app/runtime_files.h"
#include "app/subcommand.h"
#include "core/bundle.h"
#include "core/lifecycle.h"
#include "system/desktop.h"
#include "system/service.h"
#include "util/fs.h"
#include "util/lock.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

constexpr char kUsage[] = "用法: tarvelnost-cli service [install|status|uninstall]";

// Stops and removes the unit and the global command; the desktop proxy
// mode goes back to none (silently). The data directory stays.
Error uninstallService(commandContext& ctx) {
  TRY(uninstallServiceUnit());
  // The service is gone either way; a desktop without gsettings or without
  // a session has nothing to clear.
  (void)setDesktopProxy(DesktopProxy::off, ctx.cfg.MixedPort);
  std::puts("系统接管服务已卸载");
  return {};
}

// The unit's start command: the core with TUN in the foreground, its
// output appended to core.log. Fails with the core's exit status.
Error runService(commandContext& ctx) {
  TRY(requireFile(ctx.paths.profileEnc, "还没有订阅配置"));
  auto core = resolveCore(ctx.paths, "");
  if (!core) return core.error();
  // The unit grants the capabilities, so no file-capability test here.
  TRY(prepareRuntimeFiles(ctx, true));
  // Prepared: other commands may change the record while the core runs.
  invocationLock().release();
  return runCoreInForeground(
      {*core, ctx.paths.home, ctx.paths.runtimeProfile, ctx.cfg.Controller, ctx.paths.log});
}

}  // namespace

Error serviceCommand(commandContext& ctx, const Args& args) {
  static const std::vector<SubCommand> kWords = {
      {{"install"}, installService},
      {{"uninstall"}, uninstallService},
      {{"status"}, [](commandContext&) { return showServiceStatus(); }},
      {{"run"}, runService},
  };
  // The words that pick each row, and whether it writes, are in the
  // command table.
  return dispatchSubWord(ctx, "service", args, kWords, kUsage);
}

Error installService(commandContext& ctx) {
  TRY(checkServiceTools());
  TRY(requireFile(ctx.paths.profileEnc,
                  "还没有订阅配置，请先执行 tarvelnost-cli login 或 tarvelnost-cli update"));
  TRY(refuseRootOverOthersFiles(ctx.paths.home));
  TRY(refuseReplaceableDataDir(ctx.paths.home));
  TRY(prepareRuntimeFiles(ctx, true));
  TRY(installServiceUnit(ctx.paths.home));

  std::printf("全局命令已安装: %s\n", kGlobalCommand);
  std::puts("系统接管服务已安装并启动");
  if (Error err = setDesktopProxy(DesktopProxy::on, ctx.cfg.MixedPort)) {
    std::printf("桌面系统代理未自动开启: %s\n", err.text().c_str());
  } else {
    std::puts("桌面系统代理已开启");
  }
  std::printf("本地 Web UI: %s\n", uiURL(ctx.controller()).c_str());
  return {};
}

}  // namespace tarvelnost
