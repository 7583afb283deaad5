#include "core/lifecycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/peer.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

// The target of a /proc/<pid>/ link, empty when it cannot be read.
std::string readProcLink(pid_t pid, const char* name) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/" + name;
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

pid_t recordedPid(int64_t recorded) {
  return recorded > 0 && recorded <= INT_MAX ? static_cast<pid_t>(recorded) : 0;
}

namespace {

// Whether the command line (NUL-separated) of process `pid` has "-f"
// naming `runtimeProfile`.
bool profileInArgs(pid_t pid, const std::string& runtimeProfile, const std::string& cmdline) {
  if (cmdline.empty()) return false;
  std::vector<std::string> argv = split(cmdline, '\0');
  const std::string want = pathAbs(runtimeProfile);
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "-f") continue;
    const std::string& profile = argv[i + 1];
    if (profile == runtimeProfile) return true;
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

}  // namespace

CoreIdentity identifyCore(pid_t pid, const std::string& runtimeProfile) {
  if (pid <= 0) return CoreIdentity::gone;
  auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) {
    // A hidden or foreign process still answers a null signal (EPERM for
    // another user's); only a process that is gone gives ESRCH.
    int err = sys().kill(pid, 0);
    return err == 0 || err == EPERM ? CoreIdentity::unknown : CoreIdentity::gone;
  }
  return profileInArgs(pid, runtimeProfile, *cmdline) ? CoreIdentity::ours : CoreIdentity::gone;
}

bool runsProfile(pid_t pid, const std::string& runtimeProfile) {
  return identifyCore(pid, runtimeProfile) == CoreIdentity::ours;
}

bool isCoreProcess(pid_t pid, const std::string& runtimeProfile) {
  if (pid <= 0 || sys().kill(pid, 0) != 0) return false;
  return runsProfile(pid, runtimeProfile);
}

bool waitForExit(pid_t pid, int limitMs) { return sys().waitEnded(pid, limitMs); }

pid_t findCoreOnController(const std::string& runtimeProfile, const std::string& controller) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    if (id <= 0 || id > INT_MAX || *end != '\0') continue;
    pid_t pid = static_cast<pid_t>(id);
    auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline || cmdline->empty()) continue;
    std::vector<std::string> argv = split(*cmdline, '\0');
    bool onController = false;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "-ext-ctl" && argv[i + 1] == controller) onController = true;
    }
    if (onController && profileInArgs(pid, runtimeProfile, *cmdline)) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

namespace {

// Keeps a log grown over the limit as "<log>.1" (replacing an older one)
// so that a new one is begun. A link at the log's path is never followed
// nor moved.
void rotateLog(const std::string& log) {
  struct stat st;
  if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= kLogRotateBytes) return;
  (void)::rename(log.c_str(), (log + ".1").c_str());
}

}  // namespace

Result<pid_t> spawnDetachedCore(const CoreLaunch& launch) {
  // A root run never follows a link planted at the log's path.
  const bool root = sys().geteuid() == 0;
  rotateLog(launch.log);
  UniqueFd log(::open(launch.log.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (root ? O_NOFOLLOW : 0), 0600));
  if (!log) return Error::fromErrno(errno, "open " + launch.log);

  ChildOptions detached;
  detached.stdinPath = "/dev/null";
  detached.outputPath = launch.log;
  detached.outputNoFollow = root;
  detached.newSession = true;  // survives the end of this invocation and its terminal
  auto pid = sys().spawn(
      core::commandLine(launch.corePath, launch.home, launch.runtimeProfile, launch.controller),
      detached);
  if (!pid) return Error::wrap("启动核心失败", pid.error());
  return *pid;
}

Error runCoreInForeground(const CoreLaunch& launch) {
  ChildOptions options;
  options.outputPath = launch.log;
  options.outputNoFollow = sys().geteuid() == 0;
  std::fflush(stdout);
  auto result = sys().run(
      core::commandLine(launch.corePath, launch.home, launch.runtimeProfile, launch.controller),
      options);
  if (!result) return result.error();
  if (result->exitStatus != 0) return exitStatusError(result->exitStatus);
  return {};
}

}  // namespace tarvelnost
