// Everyday commands beside the basic ones: delay tests and the fastest
// node, the group list, the core's log, shell proxy variables, the plan's
// usage, and machine-readable output.
#ifndef TARVELNOST_APP_COMMANDS_DAILY_H_
#define TARVELNOST_APP_COMMANDS_DAILY_H_

#include "app/context.h"

namespace tarvelnost {

// `nodes [--group 组] [--test] [--url U] [--timeout MS] [--json]`.
Error nodesCommand(commandContext& ctx, const Args& args);
// `use [--group 组] <序号|节点名>` and `use --fastest [--group 组]`.
Error useCommand(commandContext& ctx, const Args& args);
// `groups [--json]`.
Error groupsCommand(commandContext& ctx, const Args& args);
// `logs [-n N] [-f]`.
Error logsCommand(commandContext& ctx, const Args& args);
// `proxy env [--unset] [--shell fish]` beside the desktop `proxy on|off|status`.
Error proxyCommand(commandContext& ctx, const Args& args);
// `account [--json]`.
Error accountCommand(commandContext& ctx, const Args& args);
// `status [--json]`.
Error statusCommand(commandContext& ctx, const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_COMMANDS_DAILY_H_
