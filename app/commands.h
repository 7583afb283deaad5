// The command table: each command word with its handler.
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

// The program without arguments: the login wizard.
Error firstRunCommand(commandContext& ctx);

// `paths`: the eight locations, one labelled line each.
Error pathsCommand(commandContext& ctx, const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_COMMANDS_H_
