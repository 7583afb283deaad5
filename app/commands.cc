/*
 * Builds the one table of command rows that help, completion, locking and dispatch all read, and
 * offers lookups over it. `buildTable` fills the rows the first time `commandTable` is called, and
 * the rows then live in a function-local static. `findCommand`, `programAlone` and `helpText` all
 * walk that same vector, so the order of the rows is the help order. `findSubWord` reads a
 * command's first word the way its `WordReading` says and matches it against the row's sub-words.
 * `commandWrites` uses that match to decide whether the data directory's lock is held, and
 * `ignoredWords` combines `takesArgs` with the row's `ignored` function.
 */
#include "app/commands.h"

#include <cstdio>
#include <string>

#include "app/commands/completion.h"
#include "app/commands/doctor.h"
#include "app/commands/version.h"
#include "app/subcommand.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

using V = OptionValue;

// Drops the first word and keeps the rest. An empty or one-word list gives an empty result, so
// `mode global extra` ignores {"extra"} and `mode` alone ignores nothing.
Args afterFirstWord(const Args& words) {
  return words.size() <= 1 ? Args() : Args(words.begin() + 1, words.end());
}
// `update` reads --reload wherever it stands, and nothing else.
Args updateIgnores(const Args& words) {
  // The comparison is exact, so `update --reload foo` gives {"foo"} and `update --Reload` gives
  // {"--Reload"}.
  Args out;
  for (const std::string& w : words) {
    if (w != "--reload") out.push_back(w);
  }
  return out;
}
// `status` reads a leading --json.
Args statusIgnores(const Args& words) {
  // Only a first word that is exactly "--json" is read: `status x --json` reports both words,
  // because the later --json does not lead.
  if (!words.empty() && words[0] == "--json") return afterFirstWord(words);
  return words;
}
// `proxy env` and `proxy run` parse their words; the desktop words read
// only the first.
Args proxyIgnores(const Args& words) {
  // For example, `proxy env --unset` ignores nothing, while `proxy on extra` ignores {"extra"}. An
  // empty list falls through to `afterFirstWord`, which returns an empty list.
  if (!words.empty() && (words[0] == "env" || words[0] == "run")) return {};
  return afterFirstWord(words);
}

// The options `start` and `restart` share.
std::vector<CommandOption> startOptions() {
  // Built fresh on each call, so `start` and `restart` each get their own identical option list
  // for completion.
  return {
      {"--core", V::file, "指定核心路径"},
      {"--tun", V::none, "开启 TUN 系统流量接管"},
      {"--no-tun", V::none, "仅开启本地代理端口"},
  };
}

// The program without arguments: the login wizard.
Error firstRun(commandContext& ctx, const Args&) { return loginCommand(ctx, {}); }

// Shared by the help, -h and --help rows. The text is written by its byte count, so the UTF-8
// lines go out unchanged, and the call always returns success.
Error helpCommand(const Args&) {
  const std::string text = helpText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

// Every command of the program, in help order, the program alone first (built on first use: every
// command's start would pay for a global). Handlers live in
// app/commands/<family>.cc.
std::vector<CommandRow> buildTable() {
  std::vector<CommandRow> t;
  // The order of the `add` calls is the order of the help text and of the table that lookups scan.
  auto add = [&t](CommandRow row) { t.push_back(std::move(row)); };
  // This row must stay first because `programAlone` returns `front()`. `findCommand` never finds
  // its empty name, and with `takesArgs` false every word after the program is reported as
  // ignored.
  add({.name = "",
       .handler = firstRun,
       .helpLines = {"  tarvelnost-cli                         进入登录向导并自动启动"},
       .writes = true,
       .takesArgs = false});
  // Without an `ignored` function and with `takesArgs` left true, `ignoredWords` returns nothing,
  // since the handler parses all its own words.
  add({.name = "login",
       .handler = loginCommand,
       .helpLines = {"  tarvelnost-cli login                   输入邮箱/密码，登录后自动启动",
                     "  tarvelnost-cli login <邮箱> [密码]      直接登录，登录后自动启动"},
       .summary = "登录账号，登录后自动启动",
       .options = {{"--api", V::text, "指定 Xboard API 地址"},
                   {"--no-start", V::none, "登录后不启动核心"}},
       .writes = true});
  add({.name = "logout",
       .handler = logoutCommand,
       .summary = "退出登录",
       .writes = true,
       .takesArgs = false});
  // `writes` is true, so `commandWrites` returns true without looking at sub-words.
  add({.name = "update",
       .handler = update,
       .helpLines = {"  tarvelnost-cli update                  刷新订阅配置",
                     "  tarvelnost-cli update --reload         刷新订阅并让运行中的核心载入"},
       .summary = "刷新订阅配置",
       .options = {{"--reload", V::none, "让运行中的核心载入新订阅"}},
       .writes = true,
       .ignored = updateIgnores});
  // Neither the row nor any of its sub-words writes, so `commandWrites` is false for every word,
  // including unknown ones, and `autoupdate` never takes the lock.
  add({.name = "autoupdate",
       .handler = autoUpdateCommand,
       .helpLines = {"  tarvelnost-cli autoupdate [on|off|status]  定时刷新订阅并让运行中的核心载入",
                     "  tarvelnost-cli autoupdate on --every 小时  每隔指定小时数（1-168）刷新"},
       .summary = "定时自动刷新订阅",
       .options = {{"--every", V::text, "刷新间隔（小时）"}},
       .reading = WordReading::folded,
       // The timer's units change neither the record nor the runtime
       // files; the refresh it starts takes the lock itself.
       .subWords = {{{"on", "enable", "开启"}, false},
                    {{"off", "disable", "关闭"}, false},
                    {{"status", ""}, false}}});
  add({.name = "start",
       .handler = start,
       .helpLines = {"  tarvelnost-cli start [--core 路径]      后台启动 mihomo 核心",
                     "  tarvelnost-cli start --no-tun           仅开启本地代理端口"},
       .summary = "后台启动 mihomo 核心",
       .options = startOptions(),
       .writes = true});
  // With `takesArgs` false, `stop now` reports {"now"} as ignored.
  add({.name = "stop",
       .handler = stopCommand,
       .helpLines = {"  tarvelnost-cli stop                    停止核心"},
       .summary = "停止核心",
       .writes = true,
       .takesArgs = false});
  add({.name = "restart",
       .handler = restart,
       .helpLines = {"  tarvelnost-cli restart                 重启核心"},
       .summary = "重启核心",
       .options = startOptions(),
       .writes = true});
  add({.name = "status",
       .handler = statusCommand,
       .helpLines = {"  tarvelnost-cli status                  查看连接状态",
                     "  tarvelnost-cli status --json           以 JSON 输出连接状态"},
       .summary = "查看连接状态",
       .options = {{"--json", V::none, "以 JSON 输出"}},
       .ignored = statusIgnores});
  add({.name = "logs",
       .handler = logsCommand,
       .helpLines = {"  tarvelnost-cli logs [-n 行数] [-f]      查看核心日志，-f 持续跟踪"},
       .summary = "查看核心日志",
       .options = {{"-n", V::text, "显示最后的行数"}, {"-f", V::none, "持续显示新日志"}}});
  add({.name = "connections",
       .handler = connectionsCommand,
       .helpLines = {"  tarvelnost-cli connections [--json]    查看核心当前的连接",
                     "  tarvelnost-cli connections close <ID>|--all  关闭一个或全部连接"},
       .summary = "查看或关闭核心的连接",
       .options = {{"--json", V::none, "以 JSON 输出"}, {"--all", V::none, "关闭全部连接"}},
       .subWords = {{{"close"}, false}}});
  add({.name = "traffic",
       .handler = trafficCommand,
       .helpLines = {"  tarvelnost-cli traffic [-n 次数] [--json]  实时查看上传和下载速度"},
       .summary = "实时查看上传和下载速度",
       .options = {{"-n", V::text, "读取的采样次数"}, {"--json", V::none, "每行输出一个 JSON 对象"}}});
  // `nodesIgnoredWords` decides which words the plain listing skips.
  add({.name = "nodes",
       .handler = nodesCommand,
       .helpLines = {"  tarvelnost-cli nodes                   查看当前代理组节点",
                     "  tarvelnost-cli nodes --test [--url 地址] [--timeout 毫秒]  测试节点延迟",
                     "  tarvelnost-cli nodes --json            以 JSON 输出节点列表"},
       .summary = "查看当前代理组节点",
       .options = {{"--group", V::group, "代理组（名称或序号）"},
                   {"--test", V::none, "测试全部节点延迟"},
                   {"--json", V::none, "以 JSON 输出"},
                   {"--url", V::text, "延迟测试地址"},
                   {"--timeout", V::text, "延迟测试时限（毫秒）"}},
       .ignored = nodesIgnoredWords});
  add({.name = "groups",
       .handler = groupsCommand,
       .helpLines = {"  tarvelnost-cli groups [--json]         查看可切换的代理组"},
       .summary = "查看可切换的代理组",
       .options = {{"--json", V::none, "以 JSON 输出"}}});
  // `writes` is true, so every `use` form takes the lock.
  add({.name = "use",
       .handler = useCommand,
       .helpLines = {"  tarvelnost-cli use <序号|节点名>        切换节点",
                     "  tarvelnost-cli use --fastest [--group 组]  测速并切换到延迟最低的节点"},
       .summary = "切换节点",
       .options = {{"--group", V::group, "代理组（名称或序号）"},
                   {"--fastest", V::none, "测速并切换到延迟最低的节点"},
                   {"--url", V::text, "延迟测试地址"},
                   {"--timeout", V::text, "延迟测试时限（毫秒）"}},
       .writes = true,
       .nodeNames = true});
  // Because the row's `writes` is true, `commandWrites` returns true before it consults any
  // sub-word, even for an empty or unknown word. The sub-words' flags here serve completion and
  // matching only.
  add({.name = "mode",
       .handler = mode,
       .helpLines = {"  tarvelnost-cli mode <rule|global>      切换智能/全局模式"},
       .summary = "切换智能/全局模式",
       .reading = WordReading::lowered,
       .subWords = {{{"rule", "smart", "智能"}, true}, {{"global", "全局"}, true}},
       .writes = true,
       .ignored = afterFirstWord});
  // Here the sub-word decides. `tun status` matches a non-writing entry and runs without the lock,
  // while `tun on` or `tun 授权` takes it.
  add({.name = "tun",
       .handler = tunCommand,
       .helpLines = {"  tarvelnost-cli tun [on|off|status]      开启/关闭 Linux 系统流量接管",
                     "  tarvelnost-cli tun install              为内置核心授权 TUN 能力"},
       .summary = "Linux 系统流量接管",
       .reading = WordReading::folded,
       .subWords = {{{"on", "enable", "开启"}, true},
                    {{"off", "disable", "关闭"}, true},
                    {{"status", ""}, false},
                    {{"install", "auth", "授权"}, true}},
       .ignored = afterFirstWord});
  // `run` has `offered` false, which keeps it out of completion while it still matches and writes.
  add({.name = "service",
       .handler = serviceCommand,
       .helpLines = {"  tarvelnost-cli service install          安装 Linux 系统接管服务和全局命令",
                     "  tarvelnost-cli service status           查看 Linux 系统接管服务",
                     "  tarvelnost-cli service uninstall        卸载 Linux 系统接管服务"},
       .summary = "Linux 系统接管服务",
       .reading = WordReading::folded,
       .subWords = {{{"install", "安装"}, true},
                    {{"status", ""}, false},
                    {{"uninstall", "remove", "卸载"}, true},
                    // The unit's start command, not a word a user types.
                    {{"run"}, true, false}},
       .ignored = afterFirstWord});
  // Every sub-word is non-writing, so no `proxy` form holds the lock.
  add({.name = "proxy",
       .handler = proxyCommand,
       .helpLines = {"  tarvelnost-cli proxy [on|off|status]    设置桌面系统代理",
                     "  tarvelnost-cli proxy env [--unset] [--shell fish]  输出终端代理环境变量",
                     "  tarvelnost-cli proxy run -- <命令> [参数...]  通过代理运行一条命令"},
       .summary = "桌面系统代理与终端代理变量",
       .options = {{"--unset", V::none, "输出取消代理变量的命令"},
                   {"--shell", V::shell, "输出所用 shell 的语法"}},
       .reading = WordReading::folded,
       // `env` and `run` are compared exactly, before the desktop words are read.
       .subWords = {{{"on", "enable", "开启"}, false},
                    {{"off", "disable", "关闭"}, false},
                    {{"status", ""}, false},
                    {{"env"}, false},
                    {{"run"}, false}},
       .ignored = proxyIgnores});
  add({.name = "account",
       .handler = accountCommand,
       .helpLines = {"  tarvelnost-cli account [--json]        查看账号、套餐流量和到期时间"},
       .summary = "查看账号、套餐与流量",
       .options = {{"--json", V::none, "以 JSON 输出"}}});
  add({.name = "ui",
       .handler = uiCommand,
       .helpLines = {"  tarvelnost-cli ui                      显示本地 Web UI 地址"},
       .summary = "显示本地 Web UI 地址",
       .takesArgs = false});
  // With the exact reading, `api` alone reads as "status" and needs no lock. `api refresh` writes,
  // and `api Refresh` matches nothing, so it reads without the lock.
  add({.name = "api",
       .handler = apiCommand,
       .helpLines = {"  tarvelnost-cli api refresh             重新拉取可用 API 域名"},
       .summary = "查看或重新拉取 API 地址",
       // The words are taken exactly as written: "Refresh" is not "refresh".
       .reading = WordReading::exact,
       .subWords = {{{"status"}, false}, {{"refresh"}, true}},
       .ignored = afterFirstWord});
  add({.name = "paths",
       .handler = pathsCommand,
       .helpLines = {"  tarvelnost-cli paths                   查看本地文件路径"},
       .summary = "查看本地文件路径",
       .takesArgs = false});
  // Standalone rows leave `handler` null and set `standaloneHandler` instead.
  add({.name = "doctor",
       .standaloneHandler = doctorCommand,
       .runs = Runs::standalone,
       .helpLines = {"  tarvelnost-cli doctor [--json]         检查本机环境与数据目录"},
       .summary = "检查本机环境与数据目录",
       .options = {{"--json", V::none, "以 JSON 输出"}}});
  add({.name = "completion",
       .standaloneHandler = completionCommand,
       .runs = Runs::standalone,
       .helpLines = {"  tarvelnost-cli completion <bash|zsh|fish>  输出命令补全脚本"},
       .summary = "输出命令补全脚本",
       .subWords = {{{"bash"}, false}, {{"zsh"}, false}, {{"fish"}, false}}});
  add({.name = "version",
       .standaloneHandler = versionCommand,
       .runs = Runs::standalone,
       .helpLines = {"  tarvelnost-cli version                 显示版本与构建信息"},
       .summary = "显示版本与构建信息"});
  // This row has no help lines and no summary, so it stays out of both the help text and
  // completion. The same holds for -h, --help and the `kNamesWord` row.
  add({.name = "--version", .standaloneHandler = versionCommand, .runs = Runs::standalone});
  add({.name = "help", .standaloneHandler = helpCommand, .runs = Runs::standalone, .summary = "显示帮助"});
  add({.name = "-h", .standaloneHandler = helpCommand, .runs = Runs::standalone});
  add({.name = "--help", .standaloneHandler = helpCommand, .runs = Runs::standalone});
  add({.name = kNamesWord, .handler = namesCommand});
  return t;
}

}  // namespace

const std::vector<CommandRow>& commandTable() {
  // A function-local static is initialised once, on first use, and lives until exit. That is why
  // `findCommand` and `programAlone` can hand out pointers and references into it.
  static const std::vector<CommandRow> table = buildTable();
  return table;
}

const CommandRow* findCommand(std::string_view name) {
  // Keeps a typed empty argument from reaching the program-alone row, whose name is "".
  if (name.empty()) return nullptr;  // an empty word is no command
  // Linear scan in table order; if two rows shared a name, the earlier one would win.
  for (const CommandRow& row : commandTable()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Relies on `buildTable` adding the empty-name row before any other.
const CommandRow& programAlone() { return commandTable().front(); }

const SubWord* findSubWord(const CommandRow& row, const Args& args) {
  std::string word;
  switch (row.reading) {
    case WordReading::exact:
      // Only the exact reading substitutes "status" for a missing word.
      word = args.empty() ? "status" : args[0];
      break;
    case WordReading::folded:
      word = commandWord(args);
      break;
    case WordReading::lowered:
      // The lowered reading gives no match at all when there are no words.
      if (args.empty()) return nullptr;
      word = toLower(trimSpace(args[0]));
      break;
  }
  // The first matching sub-word in row order wins. Entries such as {"status", ""} also match an
  // empty word, so a folded reading that yields "" picks `status`.
  for (const SubWord& sub : row.subWords) {
    for (std::string_view w : sub.words) {
      if (w == word) return &sub;
    }
  }
  return nullptr;
}

bool commandWrites(const CommandRow& row, const Args& args) {
  // A row without sub-words, or one whose `writes` is true, answers from the row alone. Only rows
  // with sub-words and `writes` false, such as `tun` or `api`, look at the word.
  if (row.subWords.empty() || row.writes) return row.writes;
  const SubWord* sub = findSubWord(row, args);
  // A missing or unknown sub-word counts as reading, so it runs without the lock.
  return sub && sub->writes;
}

Args ignoredWords(const CommandRow& row, const Args& words) {
  // A row that takes no arguments ignores every word given; otherwise the row's function decides,
  // and with none set nothing is ignored.
  if (!row.takesArgs) return words;
  return row.ignored ? row.ignored(words) : Args();
}

std::string helpText() {
  // Each row contributes its help lines in table order, and rows without help lines add nothing.
  std::string text = "Tarvelnost CLI\n\n用法:\n";
  for (const CommandRow& row : commandTable()) {
    for (std::string_view line : row.helpLines) {
      text += line;
      text += '\n';
    }
  }
  // The environment-variable section always follows the command lines.
  text +=
      "\n"
      "环境变量:\n"
      "  TARVELNOST_API      指定 Xboard API 地址\n"
      "  TARVELNOST_CORE     指定 mihomo/Clash.Meta 核心路径\n"
      "  TARVELNOST_HOME     指定 CLI 数据目录\n";
  return text;
}

}  // namespace tarvelnost
