#include "system/tun.h"

namespace tarvelnost {

// Skeleton: filled in by the system-integration work.
Error tunCommand(commandContext&, const Args&) { return Error::make("tun: 尚未实现"); }
Error tunStatus(commandContext&) { return Error::make("tun: 尚未实现"); }
Error ensureTunReady(commandContext&, const std::string&) { return {}; }
Error installTunPermission(commandContext&, const std::string&) { return Error::make("tun: 尚未实现"); }
bool coreHasTunCapability(const std::string&) { return false; }

}  // namespace tarvelnost
