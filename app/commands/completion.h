// Shell completion: `completion bash|zsh|fish` prints a script for the
// shell, and the hidden `__names` word gives the scripts the node and
// group names of the running core.
#ifndef TARVELNOST_APP_COMMANDS_COMPLETION_H_
#define TARVELNOST_APP_COMMANDS_COMPLETION_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"

namespace tarvelnost {

// What an option's value is, so a script knows what to offer after it.
enum class OptionValue { none, text, file, group, shell };

struct OptionSpec {
  std::string_view name;  // with its dashes: "--group", "-n"
  OptionValue value;
  std::string_view help;
};

// One command as the completion scripts see it.
struct CommandSpec {
  std::string_view name;
  std::string_view help;
  std::vector<std::string_view> words;  // sub-command words (tun, service, ...)
  std::vector<OptionSpec> options;
  bool nodeNames = false;  // positional words are node names (use)
};

// Every command a user types, in help order (the hidden words left out).
const std::vector<CommandSpec>& commandSpecs();

// The script for `shell` ("bash", "zsh" or "fish"); empty for another.
std::string completionScript(std::string_view shell);

// `completion <bash|zsh|fish>`.
Error completionCommand(const Args& args);

// The hidden word the scripts call.
inline constexpr char kNamesWord[] = "__names";
// `__names nodes [--group 组]` or `__names groups`: the main group's members
// or the selectable groups, one per line. Prints nothing and succeeds when
// no core answers within two seconds: a completion never shows an error.
Error namesCommand(commandContext& ctx, const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_COMMANDS_COMPLETION_H_
