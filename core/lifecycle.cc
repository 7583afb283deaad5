#include "core/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/peers.h"
#include "control/controller.h"
#include "control/proxies.h"
#include "core/bundle.h"
#include "profile/runtime_profile.h"
#include "system/tun.h"
#include "util/flags.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/system.h"
#include "util/tail.h"

namespace tarvelnost {
namespace {

constexpr char kNotRunning[] = "核心未运行";
constexpr char kCoreExited[] = "core exited";
// How many of the log's last lines a failed start shows.
constexpr size_t kLogLinesShown = 10;
constexpr char kControllerUnavailable[] = "核心控制接口不可用，请先执行 tarvelnost-cli start";
constexpr int kPollMs = 300;
constexpr int kExitPollMs = 100;

// Closes a descriptor on every way out.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void printLine(const std::string& line) { std::printf("%s\n", line.c_str()); }

// The recorded core's id, 0 when none (or when the record is no process id).
pid_t recordedPid(const commandContext& ctx) {
  int64_t pid = ctx.cfg.CorePID;
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// The target of a /proc/<pid>/ link, empty when it cannot be read.
std::string readProcLink(pid_t pid, const char* name) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/" + name;
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether the command line (NUL-separated) of process `pid` has "-f"
// naming this data directory's runtime profile.
bool profileInArgs(const commandContext& ctx, pid_t pid, const std::string& cmdline) {
  if (cmdline.empty()) return false;
  std::vector<std::string> argv = split(cmdline, '\0');
  const std::string want = pathAbs(ctx.paths.runtimeProfile);
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "-f") continue;
    const std::string& profile = argv[i + 1];
    if (profile == ctx.paths.runtimeProfile) return true;
    // A relative profile path was resolved against the core's own working
    // directory, which need not be ours.
    std::string resolved = profile;
    if (!startsWith(profile, "/")) {
      std::string cwd = readProcLink(pid, "cwd");
      if (cwd.empty()) continue;
      resolved = pathJoin(cwd, profile);
    }
    if (pathClean(resolved) == want) return true;
  }
  return false;
}

// What a recorded process id is now.
enum class Identity {
  ours,     // alive and running this data directory's runtime profile
  gone,     // no such process, a zombie, or another program
  unknown,  // alive, but its command line cannot be read (hidepid, EPERM)
};

// A process id outlives its process: once the core is gone the id can be
// handed to any other program, which must never be taken for the core
// (nor be sent SIGTERM). A zombie has an empty command line and so counts
// as gone too.
Identity identify(const commandContext& ctx, pid_t pid) {
  if (pid <= 0) return Identity::gone;
  auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) {
    // A hidden or foreign process still answers a null signal (EPERM for
    // another user's); only a process that is gone gives ESRCH.
    int err = sys().kill(pid, 0);
    return err == 0 || err == EPERM ? Identity::unknown : Identity::gone;
  }
  return profileInArgs(ctx, pid, *cmdline) ? Identity::ours : Identity::gone;
}

bool runsOurProfile(const commandContext& ctx, pid_t pid) {
  return identify(ctx, pid) == Identity::ours;
}

// Waits, bounded, until the core `pid` has exited and let go of its ports.
void waitForExit(const commandContext& ctx, pid_t pid, int limitMs) {
  for (int waited = 0; waited < limitMs && runsOurProfile(ctx, pid); waited += kExitPollMs) {
    sys().sleepMs(kExitPollMs);
  }
}

// The system service runs its own core on the configured controller
// address without recording a process id. Starting a second core there
// would leave it unable to bind its ports while the service's core answers
// our readiness poll, so the start would be reported although nothing
// took effect. Any reply at all (even a refused secret) means the address
// is taken.
Error ensureControllerFree(commandContext& ctx) {
  Error probe = controllerGET(ctx, "/version");
  if (probe && probe.is(kControllerUnavailable)) return {};
  return Error::make("控制接口 " + ctx.cfg.Controller +
                     " 已有核心在运行（多半是系统服务 tarvelnost-cli.service），未启动新核心；"
                     "如需重启请执行 sudo systemctl restart tarvelnost-cli.service");
}

// The TUN decision of one start: the stored switch, then --tun when it was
// given at all, and --no-tun over both.
bool tunDecision(const commandContext& ctx, const FlagSet& flags, bool tun, bool noTun) {
  bool on = ctx.systemTunEnabled();
  if (flagPassed(flags, "tun")) on = tun;
  if (noTun) on = false;
  return on;
}

// A core that exited before its controller answered: it is reaped, the
// record and the runtime profile go, and the error shows the end of its
// log (the core's own words, made safe for the terminal).
Error coreExitedAtStart(commandContext& ctx, pid_t pid) {
  auto status = sys().wait(pid);
  ctx.cfg.CorePID = 0;
  ::unlink(ctx.paths.runtimeProfile.c_str());
  std::string text = "核心启动后立即退出";
  if (status) text += "（退出状态 " + std::to_string(*status) + "）";
  text += "，日志: " + ctx.paths.log;
  for (const std::string& line : lastLines(ctx.paths.log, kLogLinesShown)) {
    text += "\n  " + sanitizeForTerminal(line);
  }
  TRY(ctx.save());
  return Error::make(text);
}

std::string proxyLine(const commandContext& ctx) {
  return "HTTP/SOCKS 代理: 127.0.0.1:" + std::to_string(ctx.cfg.MixedPort);
}

}  // namespace

bool isCoreProcess(const commandContext& ctx, pid_t pid) {
  if (pid <= 0 || sys().kill(pid, 0) != 0) return false;
  return runsOurProfile(ctx, pid);
}

bool isProcessRunning(commandContext& ctx) { return isCoreProcess(ctx, recordedPid(ctx)); }

Error waitController(commandContext& ctx, int limitMs) { return waitController(ctx, limitMs, 0); }

Error waitController(commandContext& ctx, int limitMs, pid_t core) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (Clock::now() < deadline) {
    // A core that has exited will never answer; another program on the
    // address must not be taken for it.
    if (core > 0 && !runsOurProfile(ctx, core)) return Error::make(kCoreExited);
    std::string body;
    if (!controllerGET(ctx, "/version", &body)) {
      // The reply must decode as an object, as the core's version record
      // does; anything else on the address is not the core's controller.
      if (trimSpace(body).empty()) return {};
      auto reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
      if (reply.is_object()) return {};
    }
    sys().sleepMs(kPollMs);
  }
  return Error::make("controller timeout");
}

Error start(commandContext& ctx, const Args& args) {
  FlagSet flags;
  std::string* corePathFlag = flags.stringFlag("core", "");
  bool* noTun = flags.boolFlag("no-tun", false);
  bool* tun = flags.boolFlag("tun", false);
  TRY(flags.parse(args));

  struct stat st;
  if (::stat(ctx.paths.profileEnc.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error::make("还没有订阅配置，请先执行 tarvelnost-cli update");
    return Error::fromErrno(errno, "stat " + ctx.paths.profileEnc);
  }
  if (isProcessRunning(ctx)) {
    printLine("核心已在运行，PID: " + std::to_string(ctx.cfg.CorePID));
    return {};
  }
  TRY(ensureControllerFree(ctx));

  auto corePath = resolveCore(ctx, *corePathFlag);
  if (!corePath) return corePath.error();
  bool tunOn = tunDecision(ctx, flags, *tun, *noTun);
  if (tunOn) TRY(ensureTunReady(ctx, *corePath));
  TRY(prepareRuntimeFiles(ctx, tunOn));

  // Opened here so that a log we cannot write is reported as itself, not
  // as a failure to start the core. A root run never follows a link
  // planted at the log's path.
  const bool root = sys().geteuid() == 0;
  FileHandle log(::open(ctx.paths.log.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (root ? O_NOFOLLOW : 0), 0600));
  if (log.get() < 0) return Error::fromErrno(errno, "open " + ctx.paths.log);

  ChildOptions detached;
  detached.stdinPath = "/dev/null";
  detached.outputPath = ctx.paths.log;
  detached.outputNoFollow = root;
  detached.newSession = true;  // survives the end of this invocation and its terminal
  auto pid = sys().spawn(core::commandLine(*corePath, ctx.paths.home, ctx.paths.runtimeProfile,
                                           ctx.cfg.Controller),
                         detached);
  if (!pid) return Error::wrap("启动核心失败", pid.error());

  ctx.cfg.CorePath = *corePath;
  ctx.cfg.CorePID = *pid;
  TRY(ctx.save());

  if (Error waited = waitController(ctx, kControllerWaitMs, *pid)) {
    if (!waited.is(kCoreExited)) {
      printLine("核心已启动，但控制接口暂未响应，日志: " + ctx.paths.log);
      return {};
    }
    return coreExitedAtStart(ctx, *pid);
  }
  printLine("核心已启动，PID: " + std::to_string(*pid));
  printLine(proxyLine(ctx));
  printLine(tunOn ? "系统流量接管: 已开启" : "系统流量接管: 未开启，浏览器和命令行需手动设置代理端口");
  printLine("本地 Web UI: " + uiURL(ctx));
  return {};
}

Error stop(commandContext& ctx, const Args&) {
  if (ctx.cfg.CorePID == 0) return Error::make(kNotRunning);
  pid_t pid = recordedPid(ctx);
  // Only a process that still runs our profile is signalled; an id that has
  // been handed to another program means our core is long gone. A process
  // that cannot be checked is not claimed as stopped: the record stays.
  switch (identify(ctx, pid)) {
    case Identity::ours:
      if (int err = sys().kill(pid, SIGTERM); err != 0 && err != ESRCH) return Error::fromErrno(err);
      break;
    case Identity::unknown:
      // Never signalled unchecked: it may be another program by now.
      if (int err = sys().kill(pid, 0); err != 0) {
        return Error::wrap("无法停止核心（PID " + std::to_string(pid) + "）", Error::fromErrno(err));
      }
      return Error::make("无法确认 PID " + std::to_string(pid) + " 是否为本程序启动的核心，已保留记录");
    case Identity::gone:
      break;
  }
  printLine("核心已停止");
  ctx.cfg.CorePID = 0;
  ::unlink(ctx.paths.runtimeProfile.c_str());
  return ctx.save();
}

Error restart(commandContext& ctx, const Args& args) {
  pid_t old = recordedPid(ctx);
  bool wasRunning = runsOurProfile(ctx, old);
  Error stopped = stop(ctx);
  if (stopped && !stopped.is(kNotRunning)) return stopped;
  // The new core binds the same controller address and ports: give the
  // old one a moment to let go of them.
  if (!stopped && wasRunning) {
    waitForExit(ctx, old, kCoreExitWaitMs);
    // Still running: the controller address is held by our own old core,
    // not by the system service.
    if (runsOurProfile(ctx, old)) {
      // It still runs: the record keeps it, so that a later stop finds it.
      ctx.cfg.CorePID = old;
      (void)ctx.save();
      return Error::make("旧核心（PID " + std::to_string(old) + "）在 " +
                         std::to_string(kCoreExitWaitMs / 1000) + " 秒内未退出，未启动新核心");
    }
  }
  return start(ctx, args);
}

Error status(commandContext& ctx, const Args&) {
  if (isProcessRunning(ctx)) {
    printLine("核心状态: 运行中");
    printLine("PID: " + std::to_string(ctx.cfg.CorePID));
  } else {
    printLine("核心状态: 未运行");
  }
  printLine("控制接口: " + controllerURL(ctx));
  printLine("本地 Web UI: " + uiURL(ctx));
  printLine(proxyLine(ctx));
  printLine(ctx.systemTunEnabled() ? "系统流量接管: 已开启" : "系统流量接管: 未开启");
  if (!ctx.cfg.Email.empty()) printLine("账号: " + ctx.cfg.Email);
  if (!ctx.cfg.PlanName.empty()) printLine("套餐: " + sanitizeForTerminal(ctx.cfg.PlanName));
  // Everything above is printed before the controller is asked, so a slow
  // controller never hides the local facts.
  std::fflush(stdout);
  return printCurrentProxy(ctx);
}

}  // namespace tarvelnost
