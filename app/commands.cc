#include "app/commands.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "control/console.h"
#include "control/proxies.h"
#include "core/lifecycle.h"
#include "profile/subscription.h"
#include "provider/discovery.h"
#include "provider/login.h"
#include "system/desktop.h"
#include "system/shared.h"
#include "system/service.h"
#include "system/tun.h"

namespace tarvelnost {
namespace {

bool always(const Args&) { return true; }
bool apiWrites(const Args& args) { return !args.empty() && args[0] == "refresh"; }
bool tunWrites(const Args& args) {
  const std::string word = commandWord(args);
  for (const char* w : {"on", "enable", "开启", "off", "disable", "关闭", "install", "auth", "授权"}) {
    if (word == w) return true;
  }
  return false;
}
bool serviceWrites(const Args& args) {
  const std::string word = commandWord(args);
  for (const char* w : {"install", "安装", "uninstall", "remove", "卸载", "run"}) {
    if (word == w) return true;
  }
  return false;
}

// Every command of the program. Handlers live in the module that owns the
// command; the words after the command word are passed on when takesArgs.
// Writers hold the data directory's lock while they run.
constexpr Command kCommands[] = {
    {"paths", pathsCommand, false, nullptr},
    {"login", loginCommand, true, always},
    {"logout", logoutCommand, false, always},
    {"api", apiCommand, true, apiWrites},
    {"update", update, false, always},
    {"ui", uiCommand, false, nullptr},
    {"start", start, true, always},
    {"stop", stop, false, always},
    {"restart", restart, true, always},
    {"status", status, false, nullptr},
    {"nodes", nodes, true, nullptr},
    {"use", use, true, always},
    {"mode", mode, true, always},
    {"tun", tunCommand, true, tunWrites},
    {"service", serviceCommand, true, serviceWrites},
    {"proxy", desktopProxy, true, nullptr},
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
