#include "app/commands.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "app/commands/daily.h"
#include "control/console.h"
#include "control/proxies.h"
#include "core/lifecycle.h"
#include "profile/subscription.h"
#include "provider/discovery.h"
#include "provider/login.h"
#include "system/desktop.h"
#include "system/service.h"
#include "system/tun.h"

namespace tarvelnost {
namespace {

// Every command of the program. Handlers live in the module that owns the
// command; the words after the command word are passed on when takesArgs.
constexpr Command kCommands[] = {
    {"paths", pathsCommand, false},
    {"login", loginCommand, true},
    {"logout", logoutCommand, false},
    {"api", apiCommand, true},
    {"update", update, false},
    {"ui", uiCommand, false},
    {"start", start, true},
    {"stop", stop, false},
    {"restart", restart, true},
    {"status", statusCommand, true},
    {"nodes", nodesCommand, true},
    {"groups", groupsCommand, true},
    {"use", useCommand, true},
    {"mode", mode, true},
    {"tun", tunCommand, true},
    {"service", serviceCommand, true},
    {"proxy", proxyCommand, true},
    {"logs", logsCommand, true},
    {"account", accountCommand, true},
};

}  // namespace

const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Error firstRunCommand(commandContext& ctx) {
  const Command* login = findCommand("login");
  if (!login) return Error::make("未知命令 \"\"，执行 tarvelnost-cli help 查看用法");
  return login->handler(ctx, {});
}

Error pathsCommand(commandContext& ctx, const Args&) {
  const paths& p = ctx.paths;
  std::printf("数据目录: %s\n", p.home.c_str());
  std::printf("配置文件: %s\n", p.configFile.c_str());
  std::printf("加密订阅: %s\n", p.profileEnc.c_str());
  std::printf("运行配置: %s\n", p.runtimeProfile.c_str());
  std::printf("本地 Web UI: %s\n", p.ui.c_str());
  std::printf("地理数据库: %s\n", p.data.c_str());
  std::printf("内置核心: %s\n", p.bin.c_str());
  std::printf("核心日志: %s\n", p.log.c_str());
  return {};
}

}  // namespace tarvelnost
