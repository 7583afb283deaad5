// Shell completion: `completion bash|zsh|fish` prints a script for the
// shell, and the hidden `__names` word gives the scripts the node and
// group names of the running core.
#ifndef TARVELNOST_APP_COMMANDS_COMPLETION_H_
#define TARVELNOST_APP_COMMANDS_COMPLETION_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"

namespace tarvelnost {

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
