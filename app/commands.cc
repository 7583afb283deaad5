#include "app/commands.h"

#include <string>

#include "app/commands/completion.h"
#include "app/commands/doctor.h"
#include "app/commands/version.h"
#include "app/subcommand.h"

namespace tarvelnost {
namespace {

bool always(const Args&) { return true; }
bool apiWrites(const Args& args) { return !args.empty() && args[0] == "refresh"; }
bool tunWrites(const Args& args) {
  const std::string word = commandWord(args);
  for (const char* w : {"on", "enable", "开启", "off", "disable", "关闭", "install", "auth", "授权"}) {
    if (word == w) return true;
  }
  return false;
}
bool serviceWrites(const Args& args) {
  const std::string word = commandWord(args);
  for (const char* w : {"install", "安装", "uninstall", "remove", "卸载", "run"}) {
    if (word == w) return true;
  }
  return false;
}

// Every command of the program. Handlers live in app/commands/<family>.cc;
// the words after the command word are passed on when takesArgs. Writers
// (the last field) hold the data directory's lock while they run.
constexpr Command kCommands[] = {
    {"paths", pathsCommand, false, nullptr},
    {"login", loginCommand, true, always},
    {"logout", logoutCommand, false, always},
    {"api", apiCommand, true, apiWrites},
    {"update", update, true, always},
    {"ui", uiCommand, false, nullptr},
    {"start", start, true, always},
    {"stop", stopCommand, false, always},
    {"restart", restart, true, always},
    {"status", statusCommand, true, nullptr},
    {"nodes", nodesCommand, true, nullptr},
    {"groups", groupsCommand, true, nullptr},
    {"use", useCommand, true, always},
    {"mode", mode, true, always},
    {"tun", tunCommand, true, tunWrites},
    {"service", serviceCommand, true, serviceWrites},
    {"proxy", proxyCommand, true, nullptr},
    {"logs", logsCommand, true, nullptr},
    {"account", accountCommand, true, nullptr},
    {kNamesWord, namesCommand, true, nullptr},
};

constexpr StandaloneCommand kStandaloneCommands[] = {
    {"version", versionCommand},
    {"--version", versionCommand},
    {"completion", completionCommand},
    {"doctor", doctorCommand},
};

}  // namespace

const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const StandaloneCommand* findStandaloneCommand(std::string_view name) {
  for (const StandaloneCommand& c : kStandaloneCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Args ignoredWords(const Command& cmd, const Args& words) {
  if (!cmd.takesArgs) return words;
  auto from = [&](size_t first) {
    return first >= words.size() ? Args() : Args(words.begin() + static_cast<long>(first), words.end());
  };
  const std::string_view name = cmd.name;
  if (name == "update") {
    Args out;
    for (const std::string& w : words) {
      if (w != "--reload") out.push_back(w);
    }
    return out;
  }
  if (name == "status") return from(!words.empty() && words[0] == "--json" ? 1 : 0);
  if (name == "nodes") return nodesIgnoredWords(words);
  if (name == "proxy" && !words.empty() && words[0] == "env") return {};
  // These read their first word (a mode or a sub-command) and nothing after it.
  if (name == "mode" || name == "api" || name == "tun" || name == "service" || name == "proxy") {
    return from(1);
  }
  return {};
}

Error firstRunCommand(commandContext& ctx) { return loginCommand(ctx, {}); }

}  // namespace tarvelnost
