// The core's lifecycle: `start`, `stop`, `restart` and `status`.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/output.h"
#include "app/runtime_files.h"
#include "core/bundle.h"
#include "core/lifecycle.h"
#include "system/desktop.h"
#include "system/tun.h"
#include "util/flags.h"
#include "util/fs.h"
#include "util/json_limits.h"
#include "util/strings.h"
#include "util/system.h"
#include "util/tail.h"
#include "control/core_config.h"
#include "control/controller.h"
#include "control/groups.h"
#include "core/logs.h"
#include "core/mixed_port.h"

namespace tarvelnost {
namespace {

// How many of the log's last lines a failed start shows.
constexpr size_t kLogLinesShown = 10;

pid_t recordedPid(const commandContext& ctx) { return tarvelnost::recordedPid(ctx.cfg.CorePID); }

// True when the recorded id is alive and still is the core this data
// directory started (its command line names this runtime profile).
bool isProcessRunning(const commandContext& ctx) {
  return isCoreProcess(recordedPid(ctx), ctx.paths.runtimeProfile);
}

// The system service runs its own core on the configured controller
// address without recording a process id. Starting a second core there
// would leave it unable to bind its ports while the service's core answers
// our readiness poll, so the start would be reported although nothing
// took effect. Any reply at all (even a refused secret) means the address
// is taken.
Error ensureControllerFree(commandContext& ctx) {
  Result<std::string> probe = readCoreVersion(ctx.controller());
  if (!probe && probe.error().is(ErrorKind::controllerUnavailable)) return {};
  return Error::make("控制接口 " + ctx.cfg.Controller +
                     " 已有核心在运行（多半是系统服务 tarvelnost-cli.service），未启动新核心；"
                     "如需重启请执行 sudo systemctl restart tarvelnost-cli.service");
}

// The options of start (and of restart, which passes them on).
struct StartOptions {
  std::string corePath;
  bool tunPassed = false;
  bool tun = false;
  bool noTun = false;
};

Result<StartOptions> parseStartOptions(const Args& args) {
  FlagSet flags;
  std::string* corePathFlag = flags.stringFlag("core", "");
  bool* noTun = flags.boolFlag("no-tun", false);
  bool* tun = flags.boolFlag("tun", false);
  if (Error err = flags.parse(args)) return err;
  return StartOptions{*corePathFlag, flagPassed(flags, "tun"), *tun, *noTun};
}

// The TUN decision of one start: the stored switch, then --tun when it was
// given at all, and --no-tun over both.
bool tunDecision(const commandContext& ctx, const StartOptions& options) {
  bool on = ctx.systemTunEnabled();
  if (options.tunPassed) on = options.tun;
  if (options.noTun) on = false;
  return on;
}

// A core that exited before its controller answered (already reaped, with
// `exitStatus`): the record and the runtime profile go, and the error shows
// the end of its log (the core's own words, made safe for the terminal).
Error coreExitedAtStart(commandContext& ctx, int exitStatus) {
  ctx.cfg.CorePID = 0;
  ::unlink(ctx.paths.runtimeProfile.c_str());
  std::string text = "核心启动后立即退出（退出状态 " + std::to_string(exitStatus) + "），日志: " + ctx.paths.log;
  // (The end of the log only: a core that failed at once wrote little.)
  auto shown = tailLines(ctx.paths.log, kLogLinesShown, 64 * 1024);
  for (std::string line : shown ? *shown : std::vector<std::string>()) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += "\n  " + sanitizeForTerminal(line);
  }
  TRY(ctx.save());
  return Error::make(text);
}

Error requireSubscription(const commandContext& ctx) {
  return requireFile(ctx.paths.profileEnc, "还没有订阅配置，请先执行 tarvelnost-cli update");
}

// What one start runs: the core found and the TUN decision.
struct StartPlan {
  std::string corePath;
  bool tunOn = false;
};

// Finds the core and makes the TUN decision (checking that TUN is ready
// when it will be on). Writes nothing.
Result<StartPlan> planStart(const commandContext& ctx, const StartOptions& options) {
  auto corePath = resolveCore(ctx.paths, options.corePath);
  if (!corePath) return corePath.error();
  bool tunOn = tunDecision(ctx, options);
  if (tunOn) {
    if (Error err = ensureTunReady(*corePath)) return err;
  }
  return StartPlan{*corePath, tunOn};
}

// Stops the recorded core: SIGTERM, then a wait (bounded) for it to end.
// Only a process that still runs our profile is signalled; an id that has
// been handed to another program means our core is long gone. A process
// that cannot be checked is not claimed as stopped, nor is one that still
// runs after the wait (`*lingering`): the record stays, so that a later
// stop still finds it.
Error stopRecordedCore(commandContext& ctx, bool* lingering) {
  if (ctx.cfg.CorePID == 0) return Error::make(ErrorKind::notRunning, "核心未运行");
  pid_t pid = recordedPid(ctx);
  switch (identifyCore(pid, ctx.paths.runtimeProfile)) {
    case CoreIdentity::ours:
      if (int err = sys().kill(pid, SIGTERM); err != 0 && err != ESRCH) return Error::fromErrno(err);
      if (!waitForExit(pid, kCoreExitWaitMs)) {
        *lingering = true;
        return Error::make("core still running");
      }
      break;
    case CoreIdentity::unknown:
      // Never signalled unchecked: it may be another program by now.
      if (int err = sys().kill(pid, 0); err != 0) {
        return Error::wrap("无法停止核心（PID " + std::to_string(pid) + "）", Error::fromErrno(err));
      }
      return Error::make("无法确认 PID " + std::to_string(pid) + " 是否为本程序启动的核心，已保留记录");
    case CoreIdentity::gone:
      break;
  }
  printLine("核心已停止");
  ctx.cfg.CorePID = 0;
  ::unlink(ctx.paths.runtimeProfile.c_str());
  return ctx.save();
}

std::string proxyLine(const commandContext& ctx) {
  return "HTTP/SOCKS 代理: 127.0.0.1:" + std::to_string(ctx.cfg.MixedPort);
}

// How long the core has to answer a greeting on its mixed port.
constexpr int kMixedPortProbeMs = 1000;

}  // namespace

Error start(commandContext& ctx, const Args& args) {
  auto options = parseStartOptions(args);
  if (!options) return options.error();
  TRY(requireSubscription(ctx));
  if (isProcessRunning(ctx)) {
    printLine("核心已在运行，PID: " + std::to_string(ctx.cfg.CorePID));
    return {};
  }
  TRY(ensureControllerFree(ctx));
  auto plan = planStart(ctx, *options);
  if (!plan) return plan.error();
  TRY(prepareRuntimeFiles(ctx, plan->tunOn));

  auto pid = spawnDetachedCore({plan->corePath, ctx.paths.home, ctx.paths.runtimeProfile,
                                ctx.cfg.Controller, ctx.paths.log});
  if (!pid) return pid.error();

  ctx.cfg.CorePath = plan->corePath;
  ctx.cfg.CorePID = *pid;
  TRY(ctx.save());

  const controllerClient controller = ctx.controller();
  const pid_t core = *pid;
  // The new core is our child: only its own status says that it exited.
  // Its command line is no witness here: right after exec it can read
  // empty for a moment.
  std::optional<int> exitStatus;
  bool unwaitable = false;
  auto stillRunning = [&] {
    if (unwaitable) return true;
    auto status = sys().tryWait(core);
    if (!status) {
      unwaitable = true;  // not ours to wait for: the time limit decides
      return true;
    }
    exitStatus = *status;
    return !exitStatus.has_value();
  };
  if (Error waited = waitController(controller, kControllerWaitMs, stillRunning)) {
    if (!waited.is(ErrorKind::coreExited)) {
      printLine("核心已启动，但控制接口暂未响应，日志: " + ctx.paths.log);
      return {};
    }
    return coreExitedAtStart(ctx, *exitStatus);
  }
  printLine("核心已启动，PID: " + std::to_string(*pid));
  printLine(proxyLine(ctx));
  printLine(plan->tunOn ? "系统流量接管: 已开启" : "系统流量接管: 未开启，浏览器和命令行需手动设置代理端口");
  printLine("本地 Web UI: " + uiURL(controller));
  warnIfMixedPortHeld(ctx);
  return {};
}

Error stop(commandContext& ctx, const Args&) {
  bool lingering = false;
  Error err = stopRecordedCore(ctx, &lingering);
  if (lingering) {
    return Error::make("核心（PID " + std::to_string(ctx.cfg.CorePID) + "）在 " +
                       std::to_string(kCoreExitWaitMs / 1000) + " 秒内未退出，已保留记录");
  }
  return err;
}

Error stopCommand(commandContext& ctx, const Args& args) {
  TRY(stop(ctx, args));
  // The desktop proxy left pointing at the stopped core's port sends the
  // desktop's programs into nothing: say so, once, on standard error.
  if (desktopProxyPointsAt(ctx.cfg.MixedPort)) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "提示: 桌面系统代理仍指向已停止的核心（%s:%lld），如需直连请执行 "
                 "tarvelnost-cli proxy off\n",
                 kDesktopProxyHost, static_cast<long long>(ctx.cfg.MixedPort));
  }
  return {};
}

Error restart(commandContext& ctx, const Args& args) {
  // Everything start checks before it spawns is checked before the old
  // core is stopped: a restart that cannot start leaves the old core
  // running. Nothing is written here (stop removes the runtime profile).
  auto options = parseStartOptions(args);
  if (!options) return options.error();
  TRY(requireSubscription(ctx));
  // Our own old core answers on the address until it has stopped.
  if (!isProcessRunning(ctx)) TRY(ensureControllerFree(ctx));
  auto plan = planStart(ctx, *options);
  if (!plan) return plan.error();

  // The old core has ended when the stop succeeds, so the new one finds
  // its ports and controller address free.
  bool lingering = false;
  Error stopped = stopRecordedCore(ctx, &lingering);
  if (lingering) {
    return Error::make("旧核心（PID " + std::to_string(ctx.cfg.CorePID) + "）在 " +
                       std::to_string(kCoreExitWaitMs / 1000) + " 秒内未退出，未启动新核心");
  }
  if (stopped && !stopped.is(ErrorKind::notRunning)) return stopped;
  return start(ctx, args);
}

Error status(commandContext& ctx, const Args&) {
  if (isProcessRunning(ctx)) {
    printLine("核心状态: 运行中");
    printLine("PID: " + std::to_string(ctx.cfg.CorePID));
  } else {
    printLine("核心状态: 未运行");
  }
  const controllerClient controller = ctx.controller();
  printLine("控制接口: " + controllerURL(controller));
  printLine("本地 Web UI: " + uiURL(controller));
  printLine(proxyLine(ctx));
  printLine(ctx.systemTunEnabled() ? "系统流量接管: 已开启" : "系统流量接管: 未开启");
  if (!ctx.cfg.Email.empty()) printLine("账号: " + ctx.cfg.Email);
  if (!ctx.cfg.PlanName.empty()) printLine("套餐: " + sanitizeForTerminal(ctx.cfg.PlanName));
  // Everything above is printed before the controller is asked, so a slow
  // controller never hides the local facts.
  std::fflush(stdout);
  return printCurrentProxy(ctx);
}

Error logsCommand(commandContext& ctx, const Args& args) {
  FlagSet flags;
  int* count = flags.intFlag("n", 50);
  bool* follow = flags.boolFlag("f", false);
  TRY(flags.parse(args));
  if (*count < 0) return Error::make("行数不能为负数: " + std::to_string(*count));
  bool any = false;
  TRY(tailLines(ctx.paths.log, static_cast<size_t>(*count), [&](std::string_view line) {
    any = true;
    printOutside(std::string(line) + "\n");
  }));
  if (!any) std::printf("暂无日志\n");
  std::fflush(stdout);
  if (!*follow) return {};
  return followLines(ctx.paths.log, [](std::string_view line) {
    printOutside(std::string(line) + "\n");
    std::fflush(stdout);
    return !std::ferror(stdout);
  });
}

Error statusCommand(commandContext& ctx, const Args& args) {
  const controllerClient ctl = ctx.controller();
  // Only the exact word selects the JSON form; other words stay ignored.
  if (args.empty() || args[0] != "--json") return status(ctx, {});
  bool running = isCoreProcess(recordedPid(ctx.cfg.CorePID), ctx.paths.runtimeProfile);
  nlohmann::json out = {
      {"running", running},
      {"pid", running ? nlohmann::json(ctx.cfg.CorePID) : nlohmann::json(nullptr)},
      {"controller", controllerURL(ctl)},
      {"ui", uiURL(ctl)},
      {"mixed_port", ctx.cfg.MixedPort},
      {"tun", {{"enabled", ctx.systemTunEnabled()}, {"ready", false}}},
      {"account", ctx.cfg.Email.empty() ? nlohmann::json(nullptr) : nlohmann::json(ctx.cfg.Email)},
      {"plan", ctx.cfg.PlanName.empty() ? nlohmann::json(nullptr) : nlohmann::json(ctx.cfg.PlanName)},
      {"node", nullptr},
      {"mode", nullptr}};
  if (Result<runningConfig> reported = readRunningConfig(ctl)) {
    if (reported->mode) out["mode"] = *reported->mode;
    out["tun"]["ready"] = reported->tunEnabled;
    auto choice = fetchProxyGroup(ctl, "", ctx.cfg.SelectorGroup);
    if (choice && !choice->group.Now.empty()) out["node"] = std::string(choice->group.Now);
  }
  printJSON(out);
  return {};
}

void warnIfMixedPortHeld(const commandContext& ctx) {
  const int port = ctx.cfg.MixedPort;
  // A profile without a mixed port has nothing to check.
  if (port <= 0 || mixedPortAnswers(port, kMixedPortProbeMs)) return;
  std::string line = "警告: 代理端口 127.0.0.1:" + std::to_string(port) +
                     " 不可用（可能被其他程序占用），核心和控制接口照常运行";
  std::string why = mixedPortFailureLine(ctx.paths.log, port);
  if (!why.empty()) line += "；核心日志: " + why;
  printOutside(line + "\n");
  std::fflush(stdout);
}

}  // namespace tarvelnost
