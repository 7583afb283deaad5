// The command table and every command handler, one file per family under
// app/commands/. Handlers parse their words, call the modules, print, and
// are the only code that saves the record.
#ifndef TARVELNOST_APP_COMMANDS_H_
#define TARVELNOST_APP_COMMANDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"

namespace tarvelnost {

// What an option's value is, so a completion script knows what to offer
// after it.
enum class OptionValue { none, text, file, group, shell };

struct CommandOption {
  std::string_view name;  // with its dashes: "--group", "-n"
  OptionValue value;
  std::string_view help;  // the completion scripts' description
};

// How a command reads its first word before it looks it up among its
// sub-words: `exact` as written, `folded` as `commandWord` does (trimmed,
// lower-cased), `lowered` trimmed and lower-cased only (`mode`). No word at
// all reads as "status", except for `lowered`.
enum class WordReading { exact, folded, lowered };

// One sub-command of a command: the words that pick it (the first is the
// one completion offers, unless `offered` is false), and whether it
// changes the record or the runtime files.
struct SubWord {
  std::vector<std::string_view> words;
  bool writes;
  bool offered = true;
};

// How a command is run.
enum class Runs {
  withRecord,  // after the data directory is resolved and the record loaded
  standalone,  // before: it reads nothing of the user's and changes nothing
};

// One row of the command table: everything the help, the completion
// scripts, the lock and the dispatch know about a command.
struct CommandRow {
  std::string_view name{};  // the command word, compared exactly; "" for the program alone
  CommandHandler handler = nullptr;                 // Runs::withRecord
  Error (*standaloneHandler)(const Args&) = nullptr;  // Runs::standalone
  Runs runs = Runs::withRecord;
  // The lines of the help text, each as printed (without its newline).
  std::vector<std::string_view> helpLines{};
  // The one-line description of the completion scripts; a row without one
  // is not offered by completion (hidden words, the program alone).
  std::string_view summary{};
  std::vector<CommandOption> options{};
  WordReading reading = WordReading::exact;
  std::vector<SubWord> subWords{};
  // Whether the command changes the record or the runtime files; for a
  // command with sub-words, the sub-word decides (an unknown word reads).
  bool writes = false;
  bool takesArgs = true;  // false: the words after the command are ignored
  // The words after the command word it does not read (nullptr: none, or
  // all of them for a command that takes none). The front names those
  // that look like options on standard error.
  Args (*ignored)(const Args& words) = nullptr;
  bool nodeNames = false;  // its positional words are node names (use)
};

// Every command, in help order; the first row is the program alone.
const std::vector<CommandRow>& commandTable();

// The row for a first word, or nullptr (also for an empty word).
const CommandRow* findCommand(std::string_view name);
// The row of the program run without a word: the login wizard.
const CommandRow& programAlone();

// The sub-word that `args` picks, read as `row` reads its first word, or
// nullptr.
const SubWord* findSubWord(const CommandRow& row, const Args& args);

// Whether `row` run with `args` (the words after the command) changes the
// record or the runtime files, and so holds the data directory's lock.
bool commandWrites(const CommandRow& row, const Args& args);

// The words after the command word that `row` does not read.
Args ignoredWords(const CommandRow& row, const Args& words);

// The help text, from the rows.
std::string helpText();

// The lock file in the data directory that writer commands hold.
inline constexpr char kLockFileName[] = ".tarvelnost-cli.lock";
// How long a writer waits for another to finish.
inline constexpr int kLockWaitMs = 10000;

// ---- account (app/commands/account.cc)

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

// `account [--json]`.
Error accountCommand(commandContext& ctx, const Args& args);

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

// `update --reload` after a successful refresh: when the recorded core runs,
// rewrites the runtime profile with the core's current TUN state and has
// the core load it. Without a running core it does nothing.
Error reloadRunningCore(commandContext& ctx);

// ---- autoupdate (app/commands/autoupdate.cc)

// `autoupdate [on [--every 小时]|off|status]` and the Chinese words: the
// systemd timer that runs `update --reload` every few hours.
Error autoUpdateCommand(commandContext& ctx, const Args& args);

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

// `status [--json]`.
Error statusCommand(commandContext& ctx, const Args& args);

// `logs [-n N] [-f]`.
Error logsCommand(commandContext& ctx, const Args& args);
// After a start whose controller answers: one warning line when the core
// does not serve its mixed port (another program holds it), with the log
// line that says why.
void warnIfMixedPortHeld(const commandContext& ctx);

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

// The extended forms, with delay tests, the fastest node and JSON output:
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

// ---- connections (app/commands/connections.cc)

// `connections [--json]`: the core's open connections, newest first;
// `connections close <ID>|--all` closes one or all of them.
Error connectionsCommand(commandContext& ctx, const Args& args);

// ---- traffic (app/commands/traffic.cc)

// How long `traffic` waits for the core's next sample.
inline constexpr int kTrafficStallMs = 5000;

// `traffic [-n 次数] [--json]`: the core's upload and download rates, one
// sample a second, until -n samples, Ctrl-C, or an error.
Error trafficCommand(commandContext& ctx, const Args& args);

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

// ---- desktop (app/commands/desktop.cc)

// `proxy [on|off|status]` and the Chinese words.
Error desktopProxy(commandContext& ctx, const Args& args);

// `proxy env [--unset] [--shell fish]` and `proxy run -- 命令 [参数...]`
// beside the desktop `proxy on|off|status`.
Error proxyCommand(commandContext& ctx, const Args& args);
// `proxy run [--] 命令 [参数...]`: replaces this process with the command,
// its proxy variables pointing at the mixed port, once a core answers on
// the controller address. Returns only when it did not run the command:
// no core ("代理未运行，命令未执行: %w"), or the command not found (an
// ErrorKind::exitStatus error with code 127) or not runnable (126).
Error proxyRun(commandContext& ctx, const Args& words);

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
