#include "app/commands/completion.h"

#include <cstdio>
#include <map>
#include <set>

#include "control/controller.h"
#include "control/groups.h"
#include "control/proxies.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

using V = OptionValue;

// The options `start` and `restart` share (built on first use, like the
// table below: every command's start would pay for a global).
std::vector<OptionSpec> startOptions() {
  return {
      {"--core", V::file, "指定核心路径"},
      {"--tun", V::none, "开启 TUN 系统流量接管"},
      {"--no-tun", V::none, "仅开启本地代理端口"},
  };
}

// fish reads backslashes inside single quotes too.
std::string fishQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string joinWords(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string_view> optionNames(const CommandSpec& c) {
  std::vector<std::string_view> names;
  for (const OptionSpec& o : c.options) names.push_back(o.name);
  return names;
}

// Option names by the kind of value they take, over every command, as
// "a|b|c" for a shell case pattern.
std::map<OptionValue, std::string> optionsByValue() {
  std::map<OptionValue, std::set<std::string_view>> sets;
  for (const CommandSpec& c : commandSpecs()) {
    for (const OptionSpec& o : c.options) sets[o.value].insert(o.name);
  }
  std::map<OptionValue, std::string> out;
  for (const auto& [value, names] : sets) {
    std::string pattern;
    for (std::string_view n : names) {
      if (!pattern.empty()) pattern += '|';
      pattern += n;
    }
    out[value] = pattern;
  }
  return out;
}

std::string bashScript() {
  std::string commands;
  std::string cases;
  for (const CommandSpec& c : commandSpecs()) {
    commands += (commands.empty() ? "" : " ") + std::string(c.name);
    if (c.words.empty() && c.options.empty()) continue;
    cases += "        " + std::string(c.name) + ")";
    if (!c.words.empty()) cases += " words=" + shellQuote(joinWords(c.words)) + ";";
    if (!c.options.empty()) cases += " options=" + shellQuote(joinWords(optionNames(c))) + ";";
    cases += ";\n";
  }
  auto byValue = optionsByValue();
  std::string s =
      "# bash completion for tarvelnost-cli\n"
      "\n"
      "# Adds the names the program prints for `__names \"$@\"` that begin with\n"
      "# the current word; nothing when no core answers. Each line is read as\n"
      "# it stands: a name such as /* is a word, never a pattern of file names.\n"
      "_tarvelnost_cli_names() {\n"
      "    local name\n"
      "    while IFS= read -r name; do\n"
      "        [[ $name == \"$cur\"* ]] && COMPREPLY+=(\"$(printf '%q' \"$name\")\")\n"
      "    done < <(command \"${COMP_WORDS[0]}\" __names \"$@\" 2>/dev/null)\n"
      "}\n"
      "\n"
      "_tarvelnost_cli() {\n"
      "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "    COMPREPLY=()\n"
      "    if ((COMP_CWORD == 1)); then\n"
      "        COMPREPLY=($(compgen -W " + shellQuote(commands) + " -- \"$cur\"))\n"
      "        return\n"
      "    fi\n"
      "    local command=${COMP_WORDS[1]} words= options=\n"
      "    case $command in\n" + cases +
      "    esac\n"
      "    case $prev in\n"
      "        " + byValue[V::group] + ") _tarvelnost_cli_names groups; return ;;\n"
      "        " + byValue[V::file] + ")\n"
      "            compopt -o filenames 2>/dev/null\n"
      "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "            return ;;\n"
      "        " + byValue[V::shell] + ") COMPREPLY=($(compgen -W 'bash zsh fish' -- \"$cur\")); return ;;\n"
      "        " + byValue[V::text] + ") return ;;\n"
      "    esac\n"
      "    if [[ $cur == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      "        return\n"
      "    fi\n"
      "    if ((COMP_CWORD == 2)) && [[ -n $words ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "        return\n"
      "    fi\n"
      "    if [[ $command == use ]]; then\n"
      "        local i group=\n"
      "        for ((i = 2; i < COMP_CWORD - 1; i++)); do\n"
      "            [[ ${COMP_WORDS[i]} == --group ]] && group=${COMP_WORDS[i+1]}\n"
      "        done\n"
      "        # The group as typed: drop the shell's quoting.\n"
      "        group=${group//\\\\/}\n"
      "        group=${group#[\\'\\\"]}\n"
      "        group=${group%[\\'\\\"]}\n"
      "        if [[ -n $group ]]; then\n"
      "            _tarvelnost_cli_names nodes --group \"$group\"\n"
      "        else\n"
      "            _tarvelnost_cli_names nodes\n"
      "        fi\n"
      "    fi\n"
      "}\n"
      "\n"
      "complete -F _tarvelnost_cli tarvelnost-cli\n";
  return s;
}

std::string zshScript() {
  std::string commands, descriptions, cases;
  for (const CommandSpec& c : commandSpecs()) {
    commands += "        " + std::string(c.name) + "\n";
    descriptions += "        " + shellQuote(std::string(c.name) + "  -- " + std::string(c.help)) + "\n";
    if (c.words.empty() && c.options.empty()) continue;
    cases += "        " + std::string(c.name) + ")";
    if (!c.words.empty()) cases += " subwords=(" + joinWords(c.words) + ");";
    if (!c.options.empty()) cases += " options=(" + joinWords(optionNames(c)) + ");";
    cases += ";\n";
  }
  auto byValue = optionsByValue();
  return "#compdef tarvelnost-cli\n"
         "# zsh completion for tarvelnost-cli\n"
         "\n"
         "# Offers the names the program prints for `__names \"$@\"`; nothing when\n"
         "# no core answers.\n"
         "_tarvelnost-cli_names() {\n"
         "    local -a names\n"
         "    names=(${(f)\"$(command ${words[1]} __names \"$@\" 2>/dev/null)\"})\n"
         "    (( ${#names} )) && compadd -a names\n"
         "}\n"
         "\n"
         "_tarvelnost-cli() {\n"
         "    local -a commands descriptions subwords options\n"
         "    commands=(\n" + commands + "    )\n"
         "    descriptions=(\n" + descriptions + "    )\n"
         "    if (( CURRENT == 2 )); then\n"
         "        compadd -l -d descriptions -a commands\n"
         "        return\n"
         "    fi\n"
         "    local command=${words[2]}\n"
         "    case $command in\n" + cases +
         "    esac\n"
         "    case ${words[CURRENT-1]} in\n"
         "        " + byValue[V::group] + ") _tarvelnost-cli_names groups; return ;;\n"
         "        " + byValue[V::file] + ") _files; return ;;\n"
         "        " + byValue[V::shell] + ") compadd bash zsh fish; return ;;\n"
         "        " + byValue[V::text] + ") return ;;\n"
         "    esac\n"
         "    if [[ $PREFIX == -* ]]; then\n"
         "        compadd -a options\n"
         "        return\n"
         "    fi\n"
         "    if (( CURRENT == 3 && ${#subwords} )); then\n"
         "        compadd -a subwords\n"
         "        return\n"
         "    fi\n"
         "    if [[ $command == use ]]; then\n"
         "        local i group\n"
         "        for (( i = 3; i < CURRENT - 1; i++ )); do\n"
         "            [[ ${words[i]} == --group ]] && group=${(Q)words[i+1]}\n"
         "        done\n"
         "        if [[ -n $group ]]; then\n"
         "            _tarvelnost-cli_names nodes --group \"$group\"\n"
         "        else\n"
         "            _tarvelnost-cli_names nodes\n"
         "        fi\n"
         "    fi\n"
         "}\n"
         "\n"
         "# Autoloaded from the function path, the file is the function; sourced,\n"
         "# it registers the function.\n"
         "if [[ $funcstack[1] == _tarvelnost-cli ]]; then\n"
         "    _tarvelnost-cli \"$@\"\n"
         "elif (( $+functions[compdef] )); then\n"
         "    compdef _tarvelnost-cli tarvelnost-cli\n"
         "fi\n";
}

std::string fishScript() {
  std::string s =
      "# fish completion for tarvelnost-cli\n"
      "\n"
      "# True when the command word (the first after the program) is $argv[1].\n"
      "function __tarvelnost_cli_command_is\n"
      "    set -l tokens (commandline -opc)\n"
      "    test (count $tokens) -ge 2; and test \"$tokens[2]\" = $argv[1]\n"
      "end\n"
      "\n"
      "# True when the word being completed is the one right after the command.\n"
      "function __tarvelnost_cli_first_word_of\n"
      "    set -l tokens (commandline -opc)\n"
      "    test (count $tokens) -eq 2; and test \"$tokens[2]\" = $argv[1]\n"
      "end\n"
      "\n"
      "# The names the program prints for `__names $argv`; nothing when no core\n"
      "# answers.\n"
      "function __tarvelnost_cli_names\n"
      "    set -l tokens (commandline -opc)\n"
      "    command $tokens[1] __names $argv 2>/dev/null\n"
      "end\n"
      "\n"
      "# The members of the group named with --group, else of the main group.\n"
      "function __tarvelnost_cli_nodes\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -l group\n"
      "    for i in (seq 2 (math (count $tokens) - 1))\n"
      "        if test \"$tokens[$i]\" = --group\n"
      "            set group $tokens[(math $i + 1)]\n"
      "        end\n"
      "    end\n"
      "    if test -n \"$group\"\n"
      "        __tarvelnost_cli_names nodes --group $group\n"
      "    else\n"
      "        __tarvelnost_cli_names nodes\n"
      "    end\n"
      "end\n"
      "\n"
      "complete -c tarvelnost-cli -f\n";
  for (const CommandSpec& c : commandSpecs()) {
    s += "complete -c tarvelnost-cli -n __fish_use_subcommand -a " + std::string(c.name) +
         " -d " + fishQuoted(c.help) + "\n";
  }
  for (const CommandSpec& c : commandSpecs()) {
    std::string is = " -n " + fishQuoted("__tarvelnost_cli_command_is " + std::string(c.name));
    if (!c.words.empty()) {
      s += "complete -c tarvelnost-cli -n " +
           fishQuoted("__tarvelnost_cli_first_word_of " + std::string(c.name)) + " -a " +
           fishQuoted(joinWords(c.words)) + "\n";
    }
    for (const OptionSpec& o : c.options) {
      std::string_view bare = o.name.substr(o.name.find_first_not_of('-'));
      std::string line = "complete -c tarvelnost-cli" + is;
      line += o.name.substr(0, 2) == "--" ? " -l " : (bare.size() == 1 ? " -s " : " -o ");
      line += bare;
      switch (o.value) {
        case V::none: break;
        case V::text: line += " -x"; break;
        case V::file: line += " -r -F"; break;
        case V::group: line += " -x -a '(__tarvelnost_cli_names groups)'"; break;
        case V::shell: line += " -x -a 'bash zsh fish'"; break;
      }
      s += line + " -d " + fishQuoted(o.help) + "\n";
    }
    if (c.nodeNames) s += "complete -c tarvelnost-cli" + is + " -a '(__tarvelnost_cli_nodes)'\n";
  }
  return s;
}

void printNames(const std::vector<std::string_view>& names) {
  for (std::string_view n : names) {
    // A name on several lines cannot be offered one per line.
    if (n.empty() || n.find('\n') != std::string_view::npos) continue;
    std::fwrite(n.data(), 1, n.size(), stdout);
    std::fputc('\n', stdout);
  }
}

}  // namespace

const std::vector<CommandSpec>& commandSpecs() {
  static const std::vector<CommandSpec> specs = {
      {"login", "登录账号，登录后自动启动", {},
       {{"--api", V::text, "指定 Xboard API 地址"}, {"--no-start", V::none, "登录后不启动核心"}}},
      {"logout", "退出登录", {}, {}},
      {"update", "刷新订阅配置", {}, {{"--reload", V::none, "让运行中的核心载入新订阅"}}},
      {"start", "后台启动 mihomo 核心", {}, startOptions()},
      {"stop", "停止核心", {}, {}},
      {"restart", "重启核心", {}, startOptions()},
      {"status", "查看连接状态", {}, {{"--json", V::none, "以 JSON 输出"}}},
      {"nodes", "查看当前代理组节点", {},
       {{"--group", V::group, "代理组（名称或序号）"},
        {"--test", V::none, "测试全部节点延迟"},
        {"--json", V::none, "以 JSON 输出"},
        {"--url", V::text, "延迟测试地址"},
        {"--timeout", V::text, "延迟测试时限（毫秒）"}}},
      {"use", "切换节点", {},
       {{"--group", V::group, "代理组（名称或序号）"},
        {"--fastest", V::none, "测速并切换到延迟最低的节点"},
        {"--url", V::text, "延迟测试地址"},
        {"--timeout", V::text, "延迟测试时限（毫秒）"}},
       true},
      {"groups", "查看可切换的代理组", {}, {{"--json", V::none, "以 JSON 输出"}}},
      {"mode", "切换智能/全局模式", {"rule", "global"}, {}},
      {"tun", "Linux 系统流量接管", {"on", "off", "status", "install"}, {}},
      {"service", "Linux 系统接管服务", {"install", "status", "uninstall"}, {}},
      {"proxy", "桌面系统代理与终端代理变量", {"on", "off", "status", "env"},
       {{"--unset", V::none, "输出取消代理变量的命令"},
        {"--shell", V::shell, "输出所用 shell 的语法"}}},
      {"logs", "查看核心日志", {},
       {{"-n", V::text, "显示最后的行数"}, {"-f", V::none, "持续显示新日志"}}},
      {"account", "查看账号、套餐与流量", {}, {{"--json", V::none, "以 JSON 输出"}}},
      {"ui", "显示本地 Web UI 地址", {}, {}},
      {"api", "查看或重新拉取 API 地址", {"status", "refresh"}, {}},
      {"paths", "查看本地文件路径", {}, {}},
      {"doctor", "检查本机环境与数据目录", {}, {{"--json", V::none, "以 JSON 输出"}}},
      {"completion", "输出命令补全脚本", {"bash", "zsh", "fish"}, {}},
      {"version", "显示版本与构建信息", {}, {}},
      {"help", "显示帮助", {}, {}},
  };
  return specs;
}

std::string completionScript(std::string_view shell) {
  if (shell == "bash") return bashScript();
  if (shell == "zsh") return zshScript();
  if (shell == "fish") return fishScript();
  return "";
}

Error completionCommand(const Args& args) {
  std::string script = args.empty() ? "" : completionScript(args[0]);
  if (script.empty()) return Error::make("用法: tarvelnost-cli completion <bash|zsh|fish>");
  std::fwrite(script.data(), 1, script.size(), stdout);
  return {};
}

Error namesCommand(commandContext& ctx, const Args& args) {
  // A completion waits on this: a core that hangs must not hang the shell.
  ctx.api.timeoutMs = 2000;
  const controllerClient ctl = ctx.controller();
  if (args.empty()) return {};
  if (args[0] == "nodes") {
    std::string wanted;
    if (args.size() >= 3 && args[1] == "--group") wanted = args[2];
    auto choice = fetchProxyGroup(ctl, wanted, ctx.cfg.SelectorGroup);
    if (choice) printNames(choice->group.All);
    return {};
  }
  if (args[0] == "groups") {
    std::string body;
    if (controllerGET(ctl, "/proxies", &body)) return {};
    auto proxies = parseProxies(std::move(body));
    if (!proxies) return {};
    // The groups `groups` numbers, in its order.
    std::vector<std::string_view> names;
    for (const proxy* g : userProxyGroups(*proxies)) names.push_back(g->Name);
    printNames(names);
  }
  return {};
}

}  // namespace tarvelnost
