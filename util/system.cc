#include "util/system.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tarvelnost {
namespace {

System* g_current = nullptr;

RealSystem& realSystem() {
  static RealSystem real;
  return real;
}

// Builds the child's environment: the process environment with the
// entries of `extra` added or replaced.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) {
      if (x.substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In a forked child: marks every descriptor above standard error
// close-on-exec, so the program run inherits none of them; `keep` (already
// close-on-exec) stays usable until the exec. Only async-signal-safe calls.
void closeOthersOnExec(int keep) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: close them one by one.
  struct rlimit limit;
  long max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                 ? static_cast<long>(limit.rlim_cur)
                 : 65536;
  if (max > 1048576) max = 1048576;
  for (long fd = 3; fd < max; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

// Forks and execs argv with the streams of `options`; `captureFd`, when not
// negative, becomes the child's standard output.
static Result<pid_t> forkExec(RealSystem& self, const std::vector<std::string>& argv,
                       const ChildOptions& options, int captureFd) {
  if (argv.empty()) return Error::make("empty command");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = self.lookPath(program);
    if (!found) return Error::make("exec: \"" + program + "\": executable file not found in $PATH");
    program = *found;
  }
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(options.env);
  std::vector<char*> cargs = cstrings(args);
  std::vector<char*> cenv = cstrings(env);

  // The parent's copies of the child's streams, closed on every way out.
  struct Streams {
    int in = -1, out = -1, nullErr = -1;
    ~Streams() {
      for (int fd : {in, out, nullErr}) {
        if (fd >= 0) ::close(fd);
      }
    }
  } streams;
  if (!options.stdinPath.empty()) {
    streams.in = ::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (streams.in < 0) return Error::fromErrno(errno, "open " + options.stdinPath);
  }
  if (!options.outputPath.empty()) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (options.outputNoFollow ? O_NOFOLLOW : 0);
    streams.out = ::open(options.outputPath.c_str(), flags, 0600);
    if (streams.out < 0) return Error::fromErrno(errno, "open " + options.outputPath);
  }
  if (options.quietStderr) streams.nullErr = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // A pipe that reports an exec failure back to the parent.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  const int inFd = streams.in, outFd = streams.out, nullErr = streams.nullErr;

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Error::fromErrno(err, "fork");
  }
  if (pid == 0) {
    if (options.newSession) ::setsid();
    if (inFd >= 0) ::dup2(inFd, 0);
    if (outFd >= 0) {
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
    }
    if (captureFd >= 0) ::dup2(captureFd, 1);
    if (nullErr >= 0) ::dup2(nullErr, 2);
    // The child keeps only its three standard streams: every other
    // descriptor (a pipe of the caller's shell, a socket, a lock) closes at
    // exec. The error pipe stays open until then and closes with the rest.
    closeOthersOnExec(errPipe[1]);
    ::execve(program.c_str(), cargs.data(), cenv.data());
    int err = errno;
    (void)!::write(errPipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    ::waitpid(pid, &status, 0);
    return Error::fromErrno(childErr, "fork/exec " + program);
  }
  return pid;
}

std::optional<std::string> RealSystem::getenv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

int64_t RealSystem::now() { return static_cast<int64_t>(::time(nullptr)); }

bool RealSystem::localTime(int64_t seconds, std::tm* out) {
  const time_t t = static_cast<time_t>(seconds);
  return ::localtime_r(&t, out) != nullptr;
}

uid_t RealSystem::geteuid() { return ::geteuid(); }

Result<std::string> RealSystem::executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::fromErrno(errno, "readlink /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

std::string RealSystem::hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::optional<std::string> RealSystem::lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  std::string path = envOr("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the working directory.
    std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<pid_t> RealSystem::spawn(const std::vector<std::string>& argv,
                                const ChildOptions& options) {
  return forkExec(*this, argv, options, -1);
}

Result<int> RealSystem::wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "wait");
  }
  return exitStatusOf(status);
}

Result<std::optional<int>> RealSystem::tryWait(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "wait");
  }
  if (got == 0) return std::optional<int>();
  return std::optional<int>(exitStatusOf(status));
}

namespace {

// Whether process `pid` has ended: gone, or a zombie ("Z" in its stat).
bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The state follows the command name, which is in parentheses and may
  // hold any character: look after the last ')'.
  const char* close = std::strrchr(buf, ')');
  return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

int64_t monotonicMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool RealSystem::waitEnded(pid_t pid, int limitMs) {
  if (pid <= 0) return true;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    // No pidfd (an old kernel): look again in short steps.
    const int64_t deadline = monotonicMs() + limitMs;
    while (!processEnded(pid)) {
      if (monotonicMs() >= deadline) return false;
      sleepMs(10);
    }
    return true;
  }
  // A pidfd becomes readable when its process ends, zombie or reaped.
  const int64_t deadline = monotonicMs() + limitMs;
  bool ended = false;
  for (;;) {
    struct pollfd p{fd, POLLIN, 0};
    int64_t left = deadline - monotonicMs();
    int n = ::poll(&p, 1, static_cast<int>(left < 0 ? 0 : left));
    if (n > 0) {
      ended = true;
      break;
    }
    if (n == 0) break;
    if (errno != EINTR) {
      ended = processEnded(pid);
      break;
    }
  }
  ::close(fd);
  return ended;
}

Result<ChildResult> RealSystem::run(const std::vector<std::string>& argv,
                                    const ChildOptions& options) {
  ChildResult result;
  if (!options.captureOutput) {
    auto pid = spawn(argv, options);
    if (!pid) return pid.error();
    auto status = wait(*pid);
    if (!status) return status.error();
    result.exitStatus = *status;
    return result;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  auto pid = forkExec(*this, argv, options, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  auto status = wait(*pid);
  if (!status) return status.error();
  result.exitStatus = *status;
  return result;
}

int RealSystem::kill(pid_t pid, int signal) {
  return ::kill(pid, signal) == 0 ? 0 : errno;
}

void RealSystem::sleepMs(int ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool RealSystem::isTerminal(int fd) { return ::isatty(fd) == 1; }

int RealSystem::exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return ENOENT;
  std::vector<std::string> args = argv;
  std::vector<std::string> entries = childEnvironment(env);
  std::vector<char*> cargs = cstrings(args);
  std::vector<char*> cenv = cstrings(entries);
  // What was printed before goes out before the program takes the streams.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execvpe(cargs[0], cargs.data(), cenv.data());
  return errno;
}

System& sys() { return g_current ? *g_current : realSystem(); }

ScopedSystem::ScopedSystem(System& replacement) : previous_(g_current) {
  g_current = &replacement;
}

ScopedSystem::~ScopedSystem() { g_current = previous_; }

std::string envOr(const std::string& name, const std::string& fallback) {
  auto v = sys().getenv(name);
  return v ? *v : fallback;
}

std::string localTimeText(int64_t seconds, const char* format) {
  std::tm tm{};
  if (!sys().localTime(seconds, &tm)) return std::to_string(seconds);
  char buf[64];
  if (std::strftime(buf, sizeof buf, format, &tm) == 0) return std::to_string(seconds);
  return buf;
}

Error exitStatusError(int status) { return Error::make("exit status " + std::to_string(status)); }

Error runInheriting(const std::vector<std::string>& argv) {
  // The child writes to the same terminal: what we printed comes first.
  std::fflush(stdout);
  auto result = sys().run(argv, ChildOptions{});
  if (!result) return result.error();
  if (result->exitStatus != 0) return exitStatusError(result->exitStatus);
  return {};
}

}  // namespace tarvelnost
