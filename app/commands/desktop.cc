// `proxy`: the desktop's system proxy (GNOME's, and KDE's in a Plasma session).
#include <cstdio>

#include "app/commands.h"
#include "app/subcommand.h"
#include "system/desktop.h"

namespace tarvelnost {
namespace {

constexpr char kUsage[] = "用法: tarvelnost-cli proxy [on|off|status]";

// Prints the desktop proxy mode and, when set, the HTTP host and port.
Error desktopProxyStatus() {
  auto report = readDesktopProxy();
  if (!report) return report.error();
  std::printf("桌面系统代理: %s\n", report->mode.c_str());
  if (!report->http.empty()) std::printf("HTTP: %s\n", report->http.c_str());
  return {};
}

Error switchOn(commandContext& ctx) {
  TRY(setDesktopProxy(DesktopProxy::on, ctx.cfg.MixedPort));
  std::printf("桌面系统代理已开启: %s:%lld\n", kDesktopProxyHost,
              static_cast<long long>(ctx.cfg.MixedPort));
  return {};
}

Error switchOff(commandContext& ctx) {
  TRY(setDesktopProxy(DesktopProxy::off, ctx.cfg.MixedPort));
  std::puts("桌面系统代理已关闭");
  return {};
}

}  // namespace

Error desktopProxy(commandContext& ctx, const Args& args) {
  static const std::vector<SubCommand> kWords = {
      {{"on", "enable", "开启"}, switchOn},
      {{"off", "disable", "关闭"}, switchOff},
      {{"status", ""}, [](commandContext&) { return desktopProxyStatus(); }},
  };
  return dispatchWord(ctx, commandWord(args), kWords, kUsage);
}

}  // namespace tarvelnost
