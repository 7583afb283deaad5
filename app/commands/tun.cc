// `tun`: the TUN switch, its status and the grant of the capabilities.
#include <cstdio>

#include "app/commands.h"
#include "app/subcommand.h"
#include "core/bundle.h"
#include "system/tun.h"

namespace tarvelnost {
namespace {

constexpr char kUsage[] = "用法: tarvelnost-cli tun [on|off|status|install]";

// Stores the switch; the running core is left alone, the next start or
// restart writes a runtime profile with the new decision.
Error setTunSwitch(commandContext& ctx, bool on) {
  ctx.cfg.SystemTun = on;
  TRY(ctx.save());
  std::puts(on ? "系统流量接管已开启。若核心正在运行，请执行 tarvelnost-cli restart 生效。"
               : "系统流量接管已关闭。若核心正在运行，请执行 tarvelnost-cli restart 生效。");
  return {};
}

// Prints the switch, the core path and whether the core may create TUN.
Error tunStatus(commandContext& ctx) {
  auto core = resolveCore(ctx.paths, "");
  if (!core) return core.error();
  std::puts(ctx.systemTunEnabled() ? "系统流量接管: 已开启" : "系统流量接管: 未开启");
  std::printf("核心路径: %s\n", core->c_str());
  std::puts(tunReady(*core) ? "TUN 权限: 已就绪"
                            : "TUN 权限: 未授权，请执行 tarvelnost-cli tun install");
  return {};
}

Error installTun(commandContext& ctx) {
  auto core = resolveCore(ctx.paths, "");
  if (!core) return core.error();
  return installTunPermission(*core);
}

}  // namespace

Error tunCommand(commandContext& ctx, const Args& args) {
  static const std::vector<SubCommand> kWords = {
      {{"on"}, [](commandContext& c) { return setTunSwitch(c, true); }},
      {{"off"}, [](commandContext& c) { return setTunSwitch(c, false); }},
      {{"status"}, tunStatus},
      {{"install"}, installTun},
  };
  // The words that pick each row, and whether it writes, are in the
  // command table.
  return dispatchSubWord(ctx, "tun", args, kWords, kUsage);
}

}  // namespace tarvelnost
