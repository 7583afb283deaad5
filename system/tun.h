// TUN takeover: the readiness test before a start and the grant of the
// core's network capabilities.
#ifndef TARVELNOST_SYSTEM_TUN_H_
#define TARVELNOST_SYSTEM_TUN_H_

#include <string>

#include "util/error.h"

namespace tarvelnost {

namespace tun {
// The file capabilities TUN needs, as setcap takes them.
inline constexpr char kCapabilityText[] = "cap_net_admin,cap_net_bind_service+ep";
inline constexpr char kCapNetAdmin[] = "cap_net_admin";
inline constexpr char kCapNetBindService[] = "cap_net_bind_service";
}  // namespace tun

// True when the core at `corePath` may create the interface: root needs no
// file capabilities, it already holds them.
bool tunReady(const std::string& corePath);
// Before a start with TUN: succeeds when tunReady.
Error ensureTunReady(const std::string& corePath);
// Grants the capabilities to the core (setcap, through sudo when not
// root) and prints "TUN 权限已就绪".
Error installTunPermission(const std::string& corePath);
// True when getcap reports both capabilities on the file.
bool coreHasTunCapability(const std::string& corePath);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_TUN_H_
