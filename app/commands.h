// The command table and every command handler, one file per family under
// app/commands/. Handlers parse their words, call the modules, print, and
// are the only code that saves the record.
#ifndef TARVELNOST_APP_COMMANDS_H_
#define TARVELNOST_APP_COMMANDS_H_

#include <string_view>

#include "app/context.h"

namespace tarvelnost {

// Whether a command, given its words, changes the record or the runtime
// files (and so must not run beside another such command).
using WritesPredicate = bool (*)(const Args& args);

struct Command {
  std::string_view name;   // compared exactly, with case
  CommandHandler handler;
  bool takesArgs;          // false: the words after the command are ignored
  WritesPredicate writes;  // nullptr: reads only
};

// The lock file in the data directory that writer commands hold.
inline constexpr char kLockFileName[] = ".tarvelnost-cli.lock";
// How long a writer waits for another to finish.
inline constexpr int kLockWaitMs = 10000;

// The table entry for a command word, or nullptr.
const Command* findCommand(std::string_view name);

// The words after the command word that `cmd` does not read: all of them
// for a command that takes none, the further words of those that read
// only their first (`status --json`, `mode`, `api`, `tun`, `service`,
// `proxy` but `proxy env`), every word but --reload for `update`, and the
// words beyond the exact `--group 组` form for the plain `nodes` listing.
// The front names those that look like options on standard error.
Args ignoredWords(const Command& cmd, const Args& words);

// A command that runs before the data directory is resolved and the record
// is loaded, like help: it reads nothing of the user's and changes nothing.
struct StandaloneCommand {
  std::string_view name;
  Error (*handler)(const Args& args);  // receives the words after the command
};

// The standalone entry for a first word, or nullptr.
const StandaloneCommand* findStandaloneCommand(std::string_view name);

// ---- account (app/commands/account.cc)

// The program without arguments: the login wizard.
Error firstRunCommand(commandContext& ctx);
// `login [-api 地址] [-no-start] [邮箱] [密码]`: asks for what is missing,
// finds the API address (forced discovery), posts the credentials, stores
// the token ("Bearer " in front) with the e-mail, prints "登录成功: 邮箱"
// and continues with the first-run setup.
Error loginCommand(commandContext& ctx, const Args& args);
// `logout`: forgets the account and the subscription details and saves.
// Prints nothing and sends nothing.
Error logoutCommand(commandContext& ctx, const Args& args);
// `api [status|refresh]`: shows the stored address, or runs a forced
// discovery, saves and shows the result.
Error apiCommand(commandContext& ctx, const Args& args);

// How far the setup after a login goes (`login -no-start` stops after the
// subscription).
enum class SetupScope { full, subscriptionOnly };
// Continues a login whose account is already saved: the subscription,
// then (unless only the subscription is wanted) the system service and the
// console address. Its result is the result of `login`.
Error continueAfterLogin(commandContext& ctx, SetupScope scope);

// ---- subscription (app/commands/subscription.cc)

// `update`: asks the panel for the subscription, downloads the profile,
// patches it, stores it sealed in profile.yaml.enc, deletes the runtime
// profile and records the address, token, plan and traffic header. A
// failure leaves the stored profile, the runtime profile and the recorded
// fields (in memory and on disk) as they were. The words after the
// command are ignored.
Error update(commandContext& ctx, const Args& args);
// The plan warnings of the stored subscription-userinfo header at this
// moment, one line each on standard error (nothing when there is room).
void printPlanWarnings(const std::string& userInfoHeader);

// ---- core (app/commands/core.cc)

// How long `start` waits for a new core's controller to answer.
inline constexpr int kControllerWaitMs = 8000;
// How long `stop` (and so `restart`) waits for the core to exit.
inline constexpr int kCoreExitWaitMs = 5000;

// `start [--core 路径] [--tun] [--no-tun]`: writes the runtime files, starts
// the core as the leader of a new session with its output appended to
// core.log, records its id and waits for its controller. Succeeds without
// doing anything when the recorded core is running; fails when another
// core already answers on the controller address.
Error start(commandContext& ctx, const Args& args);
// `stop`: sends SIGTERM to the recorded core, waits for it to end, clears
// the record and removes the runtime profile. "核心未运行"
// (ErrorKind::notRunning) when no core is recorded; a core still running
// after kCoreExitWaitMs keeps its record and fails naming its id.
Error stop(commandContext& ctx, const Args& args = {});
// The `stop` command: `stop`, then one line on standard error when the
// desktop proxy still points at the stopped core's port.
Error stopCommand(commandContext& ctx, const Args& args);
// `restart [start 的选项]`: checks what start checks before it spawns, then
// stops the old core (which has ended when that succeeds) and starts. A
// failed check leaves the old core running.
Error restart(commandContext& ctx, const Args& args);
// `status`: what is recorded and configured, and the current node.
Error status(commandContext& ctx, const Args& args = {});

// ---- nodes (app/commands/nodes.cc)

// `nodes [--group 组名]`: the main group's members with their latest delay.
Error nodes(commandContext& ctx, const Args& args);
// `use [--group 组名] <序号|节点名>`: selects a member of the main group and
// remembers the group.
Error use(commandContext& ctx, const Args& args);
// `mode <rule|global>` (also smart, 智能, 全局).
Error mode(commandContext& ctx, const Args& args);
// Prints "当前节点: <node>" when the controller tells it; never fails.
Error printCurrentProxy(commandContext& ctx);

// ---- tun (app/commands/tun.cc)

// `tun [on|off|status|install]` and the Chinese words.
Error tunCommand(commandContext& ctx, const Args& args);

// ---- service (app/commands/service.cc)

// `service [install|uninstall|status|run]` and the Chinese words.
Error serviceCommand(commandContext& ctx, const Args& args);
// Writes the runtime profile with TUN, installs the global command and the
// unit through one privileged script, starts the service, switches the
// desktop proxy on (a notice only) and prints the console address.
Error installService(commandContext& ctx);

// ---- daily (app/commands/daily.cc): delay tests and the fastest node,
// the group list, the core's log, shell proxy variables, plan usage and
// machine-readable output.

// `nodes [--group 组] [--test] [--url U] [--timeout MS] [--json]`.
Error nodesCommand(commandContext& ctx, const Args& args);
// The words of `nodes` that the plain listing does not read: all but a
// leading `--group 组`; none when an option of the extended form is given
// (its parser reads them).
Args nodesIgnoredWords(const Args& args);
// `use [--group 组] <序号|节点名>` and `use --fastest [--group 组]`.
Error useCommand(commandContext& ctx, const Args& args);
// `groups [--json]`.
Error groupsCommand(commandContext& ctx, const Args& args);
// `logs [-n N] [-f]`.
Error logsCommand(commandContext& ctx, const Args& args);
// After a start whose controller answers: one warning line when the core
// does not serve its mixed port (another program holds it), with the log
// line that says why.
void warnIfMixedPortHeld(const commandContext& ctx);
// `update --reload` after a successful refresh: when the recorded core runs,
// rewrites the runtime profile with the core's current TUN state and has
// the core load it. Without a running core it does nothing.
Error reloadRunningCore(commandContext& ctx);
// `proxy env [--unset] [--shell fish]` beside the desktop `proxy on|off|status`.
Error proxyCommand(commandContext& ctx, const Args& args);
// `account [--json]`.
Error accountCommand(commandContext& ctx, const Args& args);
// `status [--json]`.
Error statusCommand(commandContext& ctx, const Args& args);

// ---- desktop (app/commands/desktop.cc)

// `proxy [on|off|status]` and the Chinese words.
Error desktopProxy(commandContext& ctx, const Args& args);

// ---- console (app/commands/console.cc)

// `ui`: writes the console files into the console directory and prints its
// address and the reminder to start the core. Fails only when the files
// cannot be written. No words are read.
Error uiCommand(commandContext& ctx, const Args& args);

// ---- paths (app/commands/paths.cc)

// `paths`: the eight locations, one labelled line each.
Error pathsCommand(commandContext& ctx, const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_COMMANDS_H_
