// The core process: started detached in the background, stopped through
// its recorded process id, restarted, and reported on.
#ifndef TARVELNOST_CORE_LIFECYCLE_H_
#define TARVELNOST_CORE_LIFECYCLE_H_

#include <sys/types.h>

#include <string>

#include "app/context.h"

namespace tarvelnost {

// How long `start` waits for a new core's controller to answer.
inline constexpr int kControllerWaitMs = 8000;
// How long `restart` waits for the old core to exit.
inline constexpr int kCoreExitWaitMs = 5000;

// `start [--core 路径] [--tun] [--no-tun]`: writes the runtime files, starts
// the core as the leader of a new session with its output appended to
// core.log, records its id and waits for its controller. Succeeds without
// doing anything when the recorded core is running; fails when another
// core already answers on the controller address.
Error start(commandContext& ctx, const Args& args);
// `stop`: sends SIGTERM to the recorded core, clears the record and removes
// the runtime profile. "核心未运行" when no core is recorded.
Error stop(commandContext& ctx, const Args& args = {});
// `restart [start 的选项]`: stop, wait for the old core to exit, start.
Error restart(commandContext& ctx, const Args& args);
// `status`: what is recorded and configured, and the current node.
Error status(commandContext& ctx, const Args& args = {});

// True when the recorded id is alive and still is the core this data
// directory started (its command line names this runtime profile).
bool isProcessRunning(commandContext& ctx);
// True when process `pid` is alive, ours to signal, and runs this data
// directory's runtime profile.
bool isCoreProcess(const commandContext& ctx, pid_t pid);
// Polls GET /version every 300 ms until it succeeds or `limitMs` has
// passed ("controller timeout").
Error waitController(commandContext& ctx, int limitMs);
// The same, giving up at once ("core exited") when process `core` no
// longer runs this data directory's profile.
Error waitController(commandContext& ctx, int limitMs, pid_t core);

}  // namespace tarvelnost

#endif  // TARVELNOST_CORE_LIFECYCLE_H_
