// TUN takeover: the switch, the readiness test before a start, and the
// grant of the core's network capabilities.
#ifndef TARVELNOST_SYSTEM_TUN_H_
#define TARVELNOST_SYSTEM_TUN_H_

#include <string>

#include "app/context.h"

namespace tarvelnost {

// `tun [on|off|status|install]` and the Chinese words.
Error tunCommand(commandContext& ctx, const Args& args);
// Prints the switch, the core path and whether the core may create TUN.
Error tunStatus(commandContext& ctx);
// Before a start with TUN: succeeds when the core at `corePath` may create
// the interface (root, or the file capabilities).
Error ensureTunReady(commandContext& ctx, const std::string& corePath);
// Grants the capabilities to the core (setcap, through sudo when not root).
Error installTunPermission(commandContext& ctx, const std::string& corePath);
// True when getcap reports both capabilities on the file.
bool coreHasTunCapability(const std::string& corePath);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_TUN_H_
