// The core process: started detached in the background, recognised through
// its recorded process id and its command line, waited for on its way out.
#ifndef TARVELNOST_CORE_LIFECYCLE_H_
#define TARVELNOST_CORE_LIFECYCLE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "util/error.h"

namespace tarvelnost {

// A recorded core id as a process id, 0 when none (or when the record is no
// process id).
pid_t recordedPid(int64_t recorded);

// Whether process `pid` runs with "-f" naming `runtimeProfile` (this data
// directory's runtime profile). A process id outlives its process: once
// the core is gone the id can be handed to any other program, which must
// never be taken for the core (nor be sent SIGTERM). A zombie has an empty
// command line and so counts as gone too.
bool runsProfile(pid_t pid, const std::string& runtimeProfile);

// What a recorded process id is now.
enum class CoreIdentity {
  ours,     // alive and running `runtimeProfile`
  gone,     // no such process, a zombie, or another program
  unknown,  // alive, but its command line cannot be read (hidepid, EPERM)
};
CoreIdentity identifyCore(pid_t pid, const std::string& runtimeProfile);

// True when process `pid` is alive, ours to signal, and runs
// `runtimeProfile`.
bool isCoreProcess(pid_t pid, const std::string& runtimeProfile);

// Waits, bounded by `limitMs`, until process `pid` (the core, already
// identified) has ended and so let go of its ports; false when it still
// runs. It need not be our child: a pidfd watches it, and a zombie counts
// as ended.
bool waitForExit(pid_t pid, int limitMs);

// The process (running as any user whose command line we can read) whose
// command line names `runtimeProfile` after "-f" and `controller` after
// "-ext-ctl": a core of this data directory on this controller address,
// whoever started it (`start`, or `service run` under systemd). 0 when
// there is none.
pid_t findCoreOnController(const std::string& runtimeProfile, const std::string& controller);

// A log over this size is kept as "<log>.1" when a core is started.
inline constexpr off_t kLogRotateBytes = 10 * 1024 * 1024;

// Where a detached core runs from and what it runs.
struct CoreLaunch {
  std::string corePath;
  std::string home;            // the core's -d
  std::string runtimeProfile;  // the core's -f
  std::string controller;      // the core's -ext-ctl
  std::string log;             // appended to; created 0600; never through a link as root
};

// Starts the core as the leader of a new session, standard input from
// /dev/null and its output appended to the log (a log over
// `kLogRotateBytes` is first kept as "<log>.1" and a new one begun). The log is opened first so
// that one we cannot write is reported as itself ("open <log>: ..."), not
// as a failure to start; a failed start is "启动核心失败: %w".
Result<pid_t> spawnDetachedCore(const CoreLaunch& launch);

// Runs the core in the foreground (as the service unit does), its output
// appended to the log, and waits. Fails with the core's exit status.
Error runCoreInForeground(const CoreLaunch& launch);

}  // namespace tarvelnost

#endif  // TARVELNOST_CORE_LIFECYCLE_H_
