#include "app/run.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "app/commands.h"
#include "app/output.h"
#include "app/context.h"
#include "util/fs.h"
#include "util/lock.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

constexpr std::string_view kHelp =
    "Tarvelnost CLI\n"
    "\n"
    "用法:\n"
    "  tarvelnost-cli                         进入登录向导并自动启动\n"
    "  tarvelnost-cli login                   输入邮箱/密码，登录后自动启动\n"
    "  tarvelnost-cli login <邮箱> [密码]      直接登录，登录后自动启动\n"
    "  tarvelnost-cli update                  刷新订阅配置\n"
    "  tarvelnost-cli update --reload         刷新订阅并让运行中的核心载入\n"
    "  tarvelnost-cli start [--core 路径]      后台启动 mihomo 核心\n"
    "  tarvelnost-cli start --no-tun           仅开启本地代理端口\n"
    "  tarvelnost-cli stop                    停止核心\n"
    "  tarvelnost-cli restart                 重启核心\n"
    "  tarvelnost-cli status                  查看连接状态\n"
    "  tarvelnost-cli status --json           以 JSON 输出连接状态\n"
    "  tarvelnost-cli logs [-n 行数] [-f]      查看核心日志，-f 持续跟踪\n"
    "  tarvelnost-cli nodes                   查看当前代理组节点\n"
    "  tarvelnost-cli nodes --test [--url 地址] [--timeout 毫秒]  测试节点延迟\n"
    "  tarvelnost-cli nodes --json            以 JSON 输出节点列表\n"
    "  tarvelnost-cli groups [--json]         查看可切换的代理组\n"
    "  tarvelnost-cli use <序号|节点名>        切换节点\n"
    "  tarvelnost-cli use --fastest [--group 组]  测速并切换到延迟最低的节点\n"
    "  tarvelnost-cli mode <rule|global>      切换智能/全局模式\n"
    "  tarvelnost-cli tun [on|off|status]      开启/关闭 Linux 系统流量接管\n"
    "  tarvelnost-cli tun install              为内置核心授权 TUN 能力\n"
    "  tarvelnost-cli service install          安装 Linux 系统接管服务和全局命令\n"
    "  tarvelnost-cli service status           查看 Linux 系统接管服务\n"
    "  tarvelnost-cli service uninstall        卸载 Linux 系统接管服务\n"
    "  tarvelnost-cli proxy [on|off|status]    设置桌面系统代理\n"
    "  tarvelnost-cli proxy env [--unset] [--shell fish]  输出终端代理环境变量\n"
    "  tarvelnost-cli account [--json]        查看账号、套餐流量和到期时间\n"
    "  tarvelnost-cli ui                      显示本地 Web UI 地址\n"
    "  tarvelnost-cli api refresh             重新拉取可用 API 域名\n"
    "  tarvelnost-cli paths                   查看本地文件路径\n"
    "  tarvelnost-cli doctor [--json]         检查本机环境与数据目录\n"
    "  tarvelnost-cli completion <bash|zsh|fish>  输出命令补全脚本\n"
    "  tarvelnost-cli version                 显示版本与构建信息\n"
    "\n"
    "环境变量:\n"
    "  TARVELNOST_API      指定 Xboard API 地址\n"
    "  TARVELNOST_CORE     指定 mihomo/Clash.Meta 核心路径\n"
    "  TARVELNOST_HOME     指定 CLI 数据目录\n";

}  // namespace

void printHelp() { std::fwrite(kHelp.data(), 1, kHelp.size(), stdout); }

Error run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "help" || args[0] == "-h" || args[0] == "--help")) {
    printHelp();
    return {};
  }
  if (!args.empty()) {
    if (const StandaloneCommand* s = findStandaloneCommand(args[0])) {
      return s->handler(Args(args.begin() + 1, args.end()));
    }
  }
  auto p = resolvePaths();
  if (!p) return p.error();
  const Command* cmd = args.empty() ? nullptr : findCommand(args[0]);
  Args rest;
  if (cmd && cmd->takesArgs) rest.assign(args.begin() + 1, args.end());
  // A writer holds the lock from before it reads the record until it ends,
  // so two writers never work from the same old record.
  struct ReleaseAtEnd {
    ~ReleaseAtEnd() { invocationLock().release(); }
  } releaseAtEnd;
  if (args.empty() || (cmd && cmd->writes && cmd->writes(rest))) {
    auto taken = FileLock::acquire(pathJoin(p->home, kLockFileName), kLockWaitMs);
    if (!taken) {
      if (taken.error().sysErrno() == EWOULDBLOCK) {
        return Error::make("另一个 tarvelnost-cli 命令正在运行，请稍后重试");
      }
      return taken.error();
    }
    invocationLock() = std::move(*taken);
  }
  auto loaded = loadConfig(p->configFile);
  if (!loaded) return loaded.error();
  config cfg = std::move(*loaded);
  applyConfigDefaults(cfg);
  commandContext ctx(cfg, *p);

  if (args.empty()) return firstRunCommand(ctx);
  if (!cmd) return Error::make("未知命令 " + quote(args[0]) + "，执行 tarvelnost-cli help 查看用法");
  // A mistyped option of a command that ignores its further words would
  // pass unnoticed: each is named on standard error, and the command runs
  // as it always does.
  noteIgnoredOptions(ignoredWords(*cmd, Args(args.begin() + 1, args.end())));
  return cmd->handler(ctx, rest);
}

}  // namespace tarvelnost
