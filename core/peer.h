// What the proxy core expects of us: its executable name, the geodata files
// it reads and the command line it runs with.
#ifndef TARVELNOST_CORE_PEER_H_
#define TARVELNOST_CORE_PEER_H_

#include <string>
#include <vector>

namespace tarvelnost::core {

// The core's executable name inside `bin`.
inline constexpr char kExecutableName[] = "mihomo";
// The geodata files the core reads from its -d directory, in order.
inline constexpr const char* kDataFiles[] = {"GEOIP.metadb", "GEOIP.dat", "GEOSITE.dat",
                                             "ASN.mmdb"};

// The four argument pairs the core always runs with, in this order. The
// secret travels in the runtime profile (mode 0600), never on the command
// line where every local user could read it: the -secret value is left
// empty, which keeps the profile's secret in force.
inline std::vector<std::string> commandLine(const std::string& core, const std::string& home,
                                            const std::string& runtimeProfile,
                                            const std::string& controller) {
  return {core, "-d", home, "-f", runtimeProfile, "-ext-ctl", controller, "-secret", ""};
}

}  // namespace tarvelnost::core

#endif  // TARVELNOST_CORE_PEER_H_
