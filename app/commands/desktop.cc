// `proxy`: the desktop's system proxy (GNOME's, and KDE's in a Plasma
// session), the shell's proxy variables (`proxy env`), and one command run
// with them (`proxy run`).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/commands.h"
#include "app/subcommand.h"
#include "control/core_config.h"
#include "system/desktop.h"
#include "system/proxy_env.h"
#include "util/flags.h"
#include "util/system.h"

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
      {{"on"}, switchOn},
      {{"off"}, switchOff},
      {{"status"}, [](commandContext&) { return desktopProxyStatus(); }},
  };
  // The words that pick each row, and whether it writes, are in the
  // command table.
  return dispatchSubWord(ctx, "proxy", args, kWords, kUsage);
}

Error proxyRun(commandContext& ctx, const Args& words) {
  FlagSet flags;  // no options: "--" may end them, "-x" is an error
  TRY(flags.parse(words));
  const Args& command = flags.args();
  if (command.empty()) return Error::make("用法: tarvelnost-cli proxy run -- <命令> [参数...]");
  // Any core that answers counts (the service's too, which has no process
  // record); without one the command would find nothing on the port.
  if (Result<std::string> probe = readCoreVersion(ctx.controller());
      !probe && probe.error().is(ErrorKind::controllerUnavailable)) {
    return Error::wrap("代理未运行，命令未执行", probe.error());
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : proxyEnvVars(ctx.cfg.MixedPort)) env.push_back(name + "=" + value);
  const int err = sys().exec(command, env);
  // Still here: the command did not run. The status is a shell's.
  if (err == ENOENT) return Error::make(ErrorKind::exitStatus, "找不到命令: " + command[0], 127);
  return Error::make(ErrorKind::exitStatus,
                     "无法执行命令 " + command[0] + ": " + std::strerror(err), 126);
}

Error proxyCommand(commandContext& ctx, const Args& args) {
  if (!args.empty() && args[0] == "run") return proxyRun(ctx, Args(args.begin() + 1, args.end()));
  if (args.empty() || args[0] != "env") return desktopProxy(ctx, args);
  FlagSet flags;
  bool* unset = flags.boolFlag("unset", false);
  std::string* shell = flags.stringFlag("shell", "sh");
  TRY(flags.parse(Args(args.begin() + 1, args.end())));
  auto text = proxyEnvLines(ctx.cfg.MixedPort, *shell, *unset);
  if (!text) return text.error();
  std::fwrite(text->data(), 1, text->size(), stdout);
  return {};
}

}  // namespace tarvelnost
