// The thin seam for outside effects: environment, clock, effective user id,
// executable path, host name and child processes. Production code reaches
// them only through `sys()`; a test installs its own `System` (usually a
// subclass of `RealSystem` that overrides one call) with `ScopedSystem`.
// Files are not behind the seam: tests use real files in temporary folders.
#ifndef TARVELNOST_UTIL_SYSTEM_H_
#define TARVELNOST_UTIL_SYSTEM_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

// How a child's standard streams are connected.
struct ChildOptions {
  // Extra or replaced environment entries ("NAME=value"); the rest of the
  // process environment is inherited.
  std::vector<std::string> env;
  // Standard input from this file (e.g. "/dev/null"); empty: inherited.
  std::string stdinPath;
  // Standard output and error appended to this file (created 0600);
  // empty: inherited.
  std::string outputPath;
  // Refuse an `outputPath` that is a symbolic link (for a privileged run
  // in a directory others may write).
  bool outputNoFollow = false;
  // Capture standard output into `ChildResult::output` instead.
  bool captureOutput = false;
  // Discard standard error (when capturing quiet queries).
  bool quietStderr = false;
  // Start the child as the leader of a new session (setsid).
  bool newSession = false;
};

struct ChildResult {
  int exitStatus = 0;   // exit code, or 128 + signal number
  std::string output;   // captured standard output
};

class System {
 public:
  virtual ~System() = default;

  // The environment variable, or nullopt when it is not set.
  virtual std::optional<std::string> getenv(const std::string& name) = 0;
  // Seconds since 1970-01-01 UTC.
  virtual int64_t now() = 0;
  // `seconds` as the local calendar time (the process's time zone);
  // false when it cannot be converted.
  virtual bool localTime(int64_t seconds, std::tm* out) = 0;
  // Effective user id.
  virtual uid_t geteuid() = 0;
  // Absolute path of the running executable.
  virtual Result<std::string> executablePath() = 0;
  // The kernel's host name; empty when it cannot be read.
  virtual std::string hostname() = 0;
  // The full path of `name` on the search path (PATH), or nullopt.
  virtual std::optional<std::string> lookPath(const std::string& name) = 0;
  // Runs argv[0] (looked up on PATH when it has no "/") with the given
  // streams and waits for it. An error only when it could not be started.
  virtual Result<ChildResult> run(const std::vector<std::string>& argv,
                                  const ChildOptions& options) = 0;
  // Starts a child and returns its process id without waiting for it.
  virtual Result<pid_t> spawn(const std::vector<std::string>& argv,
                              const ChildOptions& options) = 0;
  // Waits for a child started with `spawn`; returns its exit status.
  virtual Result<int> wait(pid_t pid) = 0;
  // Reaps the child `pid` when it has exited (its exit status) without
  // blocking: nullopt while it runs; an error when it cannot be waited for
  // (ECHILD: no child of ours).
  virtual Result<std::optional<int>> tryWait(pid_t pid) = 0;
  // Waits at most `limitMs` for process `pid` (any process, not only a
  // child) to end, watching a pidfd; never reaps. True when it has ended
  // (a zombie has) or does not exist, false while it still runs.
  virtual bool waitEnded(pid_t pid, int limitMs) = 0;
  // Sends a signal; returns the errno (0 on success).
  virtual int kill(pid_t pid, int signal) = 0;
  // Sleeps for the given milliseconds.
  virtual void sleepMs(int ms) = 0;
  // Whether descriptor `fd` (1: standard output) is a terminal.
  virtual bool isTerminal(int fd) = 0;
  // Replaces this process with argv[0] (searched on PATH when it has no
  // "/", as execvp does), its environment the process's with the entries
  // of `env` ("NAME=value") added or replaced. Returns only when the
  // program could not be run, with the errno (ENOENT: not found).
  virtual int exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) = 0;
};

// The real thing.
class RealSystem : public System {
 public:
  std::optional<std::string> getenv(const std::string& name) override;
  int64_t now() override;
  bool localTime(int64_t seconds, std::tm* out) override;
  uid_t geteuid() override;
  Result<std::string> executablePath() override;
  std::string hostname() override;
  std::optional<std::string> lookPath(const std::string& name) override;
  Result<ChildResult> run(const std::vector<std::string>& argv,
                          const ChildOptions& options) override;
  Result<pid_t> spawn(const std::vector<std::string>& argv,
                      const ChildOptions& options) override;
  Result<int> wait(pid_t pid) override;
  Result<std::optional<int>> tryWait(pid_t pid) override;
  bool waitEnded(pid_t pid, int limitMs) override;
  int kill(pid_t pid, int signal) override;
  void sleepMs(int ms) override;
  bool isTerminal(int fd) override;
  int exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) override;
};

// The current seam (a process-wide RealSystem unless a test replaced it).
System& sys();

// Installs `replacement` as the seam for its lifetime.
class ScopedSystem {
 public:
  explicit ScopedSystem(System& replacement);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  System* previous_;
};

// Convenience: the variable's value, or empty text when unset.
std::string envOr(const std::string& name, const std::string& fallback = {});

// `seconds` in the local time zone, formatted by strftime's `format`
// ("%Y-%m-%d"); the number itself when it cannot be converted.
std::string localTimeText(int64_t seconds, const char* format);

// The error a child's non-zero status gives: "exit status N".
Error exitStatusError(int status);

// Runs `argv` with the client's standard streams (so sudo can ask for a
// password) and waits. A failure to start is returned unchanged; a
// non-zero status becomes exitStatusError.
Error runInheriting(const std::vector<std::string>& argv);

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_SYSTEM_H_
