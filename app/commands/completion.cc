/*
 * Generates shell completion scripts for bash, zsh and fish from the command table, and answers
 * the hidden names query those scripts run while completing. Only rows with a summary are offered.
 * Each script gets the command names, and per command its first sub-words and option names. Option
 * names are also grouped by the kind of value they take, so the word after an option can complete
 * as group names, files, shell names or nothing. The scripts call the program back with `__names`,
 * which namesCommand answers from the running core with a two-second limit. It prints one name per
 * line and reports success even when no core replies.
 */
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

// fish reads backslashes inside single quotes too.
std::string fishQuoted(std::string_view text) {
  // Each quote or backslash gets a backslash in front, so `it's` becomes `'it\'s'` and fish reads
  // it back as the same text.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Joins with single spaces and no leading space, so {"on","off"} gives "on off" and an empty list
// gives "".
std::string joinWords(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string_view> optionNames(const CommandRow& c) {
  std::vector<std::string_view> names;
  for (const CommandOption& o : c.options) names.push_back(o.name);
  return names;
}

// The sub-words a script offers after the command: the first word of each
// that is offered.
std::vector<std::string_view> offeredWords(const CommandRow& c) {
  std::vector<std::string_view> words;
  for (const SubWord& sub : c.subWords) {
    if (sub.offered) words.push_back(sub.words[0]);
  }
  return words;
}

// The rows the scripts offer: those with a description.
std::vector<const CommandRow*> offeredCommands() {
  std::vector<const CommandRow*> rows;
  for (const CommandRow& c : commandTable()) {
    // All three scripts go through this filter, so a row with an empty summary is missing from the
    // command list and also gets no cases of its own.
    if (!c.summary.empty()) rows.push_back(&c);
  }
  return rows;
}

// Option names by the kind of value they take, over every command, as
// "a|b|c" for a shell case pattern.
std::map<OptionValue, std::string> optionsByValue() {
  // The set drops duplicates and keeps the names sorted, so an option that several commands share
  // appears once in its kind's pattern.
  std::map<OptionValue, std::set<std::string_view>> sets;
  for (const CommandRow* c : offeredCommands()) {
    for (const CommandOption& o : c->options) sets[o.value].insert(o.name);
  }
  std::map<OptionValue, std::string> out;
  for (const auto& [value, names] : sets) {
    std::string pattern;
    for (std::string_view n : names) {
      if (!pattern.empty()) pattern += '|';
      pattern += n;
    }
    // For example, the names {"--group","-g"} give the pattern "--group|-g", since '-' sorts
    // before 'g'.
    out[value] = pattern;
  }
  return out;
}

std::string bashScript() {
  std::string commands;
  std::string cases;
  for (const CommandRow* row : offeredCommands()) {
    const CommandRow& c = *row;
    const std::vector<std::string_view> words = offeredWords(c);
    // Every offered command goes into the first-word list for compgen -W, including rows that have
    // no case branch below.
    commands += (commands.empty() ? "" : " ") + std::string(c.name);
    // A row with neither sub-words nor options gets no case branch, so `words` and `options` stay
    // empty, as the script's `local` line set them.
    if (words.empty() && c.options.empty()) continue;
    cases += "        " + std::string(c.name) + ")";
    if (!words.empty()) cases += " words=" + shellQuote(joinWords(words)) + ";";
    if (!c.options.empty()) cases += " options=" + shellQuote(joinWords(optionNames(c))) + ";";
    cases += ";\n";
  }
  // The map is indexed with operator[] in the script text below. This builds the `$prev` case that
  // decides how the value after an option completes.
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
  for (const CommandRow* row : offeredCommands()) {
    const CommandRow& c = *row;
    const std::vector<std::string_view> words = offeredWords(c);
    commands += "        " + std::string(c.name) + "\n";
    // The descriptions line up with `commands` by position, and compadd -d shows each entry in
    // place of the bare name.
    descriptions += "        " + shellQuote(std::string(c.name) + "  -- " + std::string(c.summary)) + "\n";
    if (words.empty() && c.options.empty()) continue;
    cases += "        " + std::string(c.name) + ")";
    // These are zsh arrays, so each word is its own element and not one space-joined string.
    if (!words.empty()) cases += " subwords=(" + joinWords(words) + ");";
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

// The top-level `complete -f` turns off file completion for the whole command. Each later line
// adds candidates only when its -n condition holds.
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
  for (const CommandRow* row : offeredCommands()) {
    const CommandRow& c = *row;
    const std::vector<std::string_view> words = offeredWords(c);
    // Command names are offered only while no subcommand has been typed, which is what
    // __fish_use_subcommand tests.
    s += "complete -c tarvelnost-cli -n __fish_use_subcommand -a " + std::string(c.name) +
         " -d " + fishQuoted(c.summary) + "\n";
  }
  for (const CommandRow* row : offeredCommands()) {
    const CommandRow& c = *row;
    const std::vector<std::string_view> words = offeredWords(c);
    // One condition, built once, restricts every option line of this command to command lines
    // whose second token is the command's name.
    std::string is = " -n " + fishQuoted("__tarvelnost_cli_command_is " + std::string(c.name));
    if (!words.empty()) {
      // Sub-words are offered only for the word right after the command, matching the `CURRENT ==
      // 3` and `COMP_CWORD == 2` checks in the other scripts.
      s += "complete -c tarvelnost-cli -n " +
           fishQuoted("__tarvelnost_cli_first_word_of " + std::string(c.name)) + " -a " +
           fishQuoted(joinWords(words)) + "\n";
    }
    for (const CommandOption& o : c.options) {
      // Strips the leading dashes, so "--every" gives "every" and "-n" gives "n".
      std::string_view bare = o.name.substr(o.name.find_first_not_of('-'));
      std::string line = "complete -c tarvelnost-cli" + is;
      // A double-dash name is a long option (-l). A single dash with one letter is a short option
      // (-s), and a single dash with more letters is an old-style option (-o). For example, "-n"
      // gives `-s n` and "--json" gives `-l json`.
      line += o.name.substr(0, 2) == "--" ? " -l " : (bare.size() == 1 ? " -s " : " -o ");
      line += bare;
      // In fish, -x means a value is required and file names are not offered, while -r -F requires
      // a value and offers files.
      switch (o.value) {
        case V::none: break;
        case V::text: line += " -x"; break;
        case V::file: line += " -r -F"; break;
        case V::group: line += " -x -a '(__tarvelnost_cli_names groups)'"; break;
        case V::shell: line += " -x -a 'bash zsh fish'"; break;
      }
      s += line + " -d " + fishQuoted(o.help) + "\n";
    }
    // Rows marked nodeNames complete their plain arguments with the members of the --group group,
    // or of the main group when no --group is given.
    if (c.nodeNames) s += "complete -c tarvelnost-cli" + is + " -a '(__tarvelnost_cli_nodes)'\n";
  }
  return s;
}

void printNames(const std::vector<std::string_view>& names) {
  for (std::string_view n : names) {
    // A name on several lines cannot be offered one per line.
    if (n.empty() || n.find('\n') != std::string_view::npos) continue;
    // Written with an explicit length because a string_view need not end in a null character.
    std::fwrite(n.data(), 1, n.size(), stdout);
    std::fputc('\n', stdout);
  }
}

}  // namespace

// Any other name, and letter case counts, gives the empty string, which completionCommand treats
// as a usage error.
std::string completionScript(std::string_view shell) {
  if (shell == "bash") return bashScript();
  if (shell == "zsh") return zshScript();
  if (shell == "fish") return fishScript();
  return "";
}

Error completionCommand(const Args& args) {
  // Only the first argument is read, and any extra words are ignored.
  std::string script = args.empty() ? "" : completionScript(args[0]);
  if (script.empty()) return Error::make("用法: tarvelnost-cli completion <bash|zsh|fish>");
  std::fwrite(script.data(), 1, script.size(), stdout);
  return {};
}

Error namesCommand(commandContext& ctx, const Args& args) {
  // A completion waits on this: a core that hangs must not hang the shell.
  ctx.api.timeoutMs = 2000;
  const controllerClient ctl = ctx.controller();
  // With no kind given, nothing is printed and the call still succeeds.
  if (args.empty()) return {};
  if (args[0] == "nodes") {
    std::string wanted;
    // --group is read only as the two words right after "nodes". For example, `__names nodes
    // --group G` asks for "G", and anything else asks with an empty name together with the
    // configured selector group.
    if (args.size() >= 3 && args[1] == "--group") wanted = args[2];
    auto choice = fetchProxyGroup(ctl, wanted, ctx.cfg.SelectorGroup);
    // A failed fetch prints nothing and its error is dropped, so the shell only sees no
    // candidates.
    if (choice) printNames(choice->group.All);
    return {};
  }
  if (args[0] == "groups") {
    auto proxies = fetchAllProxies(ctl);
    // As for nodes, when no core answers or the reply fails, nothing is printed and success is
    // returned.
    if (!proxies) return {};
    // The groups `groups` numbers, in its order.
    std::vector<std::string_view> names;
    for (const proxy* g : userProxyGroups(*proxies)) names.push_back(g->Name);
    printNames(names);
  }
  // An unrecognised kind also prints nothing and succeeds, so a script calling with a kind it does
  // not know gets no candidates.
  return {};
}

}  // namespace tarvelnost
