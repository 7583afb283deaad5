#include "app/commands.h"

#include "app/commands/completion.h"
#include "app/commands/doctor.h"
#include "app/commands/version.h"

namespace tarvelnost {
namespace {

// Every command of the program. Handlers live in app/commands/<family>.cc;
// the words after the command word are passed on when takesArgs.
constexpr Command kCommands[] = {
    {"paths", pathsCommand, false},
    {"login", loginCommand, true},
    {"logout", logoutCommand, false},
    {"api", apiCommand, true},
    {"update", update, true},
    {"ui", uiCommand, false},
    {"start", start, true},
    {"stop", stop, false},
    {"restart", restart, true},
    {"status", statusCommand, true},
    {"nodes", nodesCommand, true},
    {"groups", groupsCommand, true},
    {"use", useCommand, true},
    {"mode", mode, true},
    {"tun", tunCommand, true},
    {"service", serviceCommand, true},
    {"proxy", proxyCommand, true},
    {"logs", logsCommand, true},
    {"account", accountCommand, true},
    {kNamesWord, namesCommand, true},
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

Error firstRunCommand(commandContext& ctx) { return loginCommand(ctx, {}); }

}  // namespace tarvelnost
