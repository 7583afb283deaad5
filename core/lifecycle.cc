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

namespace tarvelnost {
namespace {

constexpr char kNotRunning[] = "核心未运行";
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

// Whether process `pid` runs with "-f" naming this data directory's runtime
// profile. A process id outlives its process: once the core is gone the id
// can be handed to any other program, which must never be taken for the
// core (nor be sent SIGTERM). A zombie has an empty command line and so
// counts as gone too.
bool runsOurProfile(const commandContext& ctx, pid_t pid) {
  if (pid <= 0) return false;
  auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline || cmdline->empty()) return false;
  std::vector<std::string> argv = split(*cmdline, '\0');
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

std::string proxyLine(const commandContext& ctx) {
  return "HTTP/SOCKS 代理: 127.0.0.1:" + std::to_string(ctx.cfg.MixedPort);
}

}  // namespace

bool isCoreProcess(const commandContext& ctx, pid_t pid) {
  if (pid <= 0 || sys().kill(pid, 0) != 0) return false;
  return runsOurProfile(ctx, pid);
}

bool isProcessRunning(commandContext& ctx) { return isCoreProcess(ctx, recordedPid(ctx)); }

Error waitController(commandContext& ctx, int limitMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (Clock::now() < deadline) {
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
  // as a failure to start the core.
  FileHandle log(::open(ctx.paths.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (log.get() < 0) return Error::fromErrno(errno, "open " + ctx.paths.log);

  ChildOptions detached;
  detached.stdinPath = "/dev/null";
  detached.outputPath = ctx.paths.log;
  detached.newSession = true;  // survives the end of this invocation and its terminal
  auto pid = sys().spawn(core::commandLine(*corePath, ctx.paths.home, ctx.paths.runtimeProfile,
                                           ctx.cfg.Controller),
                         detached);
  if (!pid) return Error::wrap("启动核心失败", pid.error());

  ctx.cfg.CorePath = *corePath;
  ctx.cfg.CorePID = *pid;
  TRY(ctx.save());

  if (waitController(ctx, kControllerWaitMs)) {
    printLine("核心已启动，但控制接口暂未响应，日志: " + ctx.paths.log);
    return {};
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
  // been handed to another program means our core is long gone.
  if (runsOurProfile(ctx, pid)) {
    int err = sys().kill(pid, SIGTERM);
    if (err != 0 && err != ESRCH) return Error::fromErrno(err);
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
  if (!stopped && wasRunning) waitForExit(ctx, old, kCoreExitWaitMs);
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
  if (!ctx.cfg.PlanName.empty()) printLine("套餐: " + ctx.cfg.PlanName);
  // Everything above is printed before the controller is asked, so a slow
  // controller never hides the local facts.
  std::fflush(stdout);
  return printCurrentProxy(ctx);
}

}  // namespace tarvelnost
