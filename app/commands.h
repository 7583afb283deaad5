// The command table: each command word with its handler.
#ifndef TARVELNOST_APP_COMMANDS_H_
#define TARVELNOST_APP_COMMANDS_H_

#include <string_view>

#include "app/context.h"

namespace tarvelnost {

struct Command {
  std::string_view name;   // compared exactly, with case
  CommandHandler handler;
  bool takesArgs;          // false: the words after the command are ignored
};

// The table entry for a command word, or nullptr.
const Command* findCommand(std::string_view name);

// A command that runs before the data directory is resolved and the record
// is loaded, like help: it reads nothing of the user's and changes nothing.
struct StandaloneCommand {
  std::string_view name;
  Error (*handler)(const Args& args);  // receives the words after the command
};

// The standalone entry for a first word, or nullptr.
const StandaloneCommand* findStandaloneCommand(std::string_view name);

// The program without arguments: the login wizard.
Error firstRunCommand(commandContext& ctx);

// `paths`: the eight locations, one labelled line each.
Error pathsCommand(commandContext& ctx, const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_COMMANDS_H_
