// The systemd service: the running executable copied to the global
// command, a unit that runs `tarvelnost-cli service run` as the installing
// user with the TUN capabilities, and the foreground run under systemd.
#ifndef TARVELNOST_SYSTEM_SERVICE_H_
#define TARVELNOST_SYSTEM_SERVICE_H_

#include <string>
#include <string_view>

#include "app/context.h"

namespace tarvelnost {

inline constexpr char kGlobalCommand[] = "/usr/local/bin/tarvelnost-cli";
inline constexpr char kServiceUnitName[] = "tarvelnost-cli.service";
inline constexpr char kServiceUnitDir[] = "/etc/systemd/system";

// `service [install|uninstall|status|run]` and the Chinese words.
Error serviceCommand(commandContext& ctx, const Args& args);
// Writes the runtime profile with TUN, installs the global command and the
// unit through one privileged script, starts the service, switches the
// desktop proxy on (a notice only) and prints the console address.
Error installService(commandContext& ctx);
// Stops and removes the unit and the global command; the desktop proxy
// mode goes back to none (silently). The data directory stays.
Error uninstallService(commandContext& ctx);
// Shows `systemctl status`; succeeds whatever it reports.
Error serviceStatus(commandContext& ctx);
// The unit's start command: the core with TUN in the foreground, its
// output appended to core.log. Fails with the core's exit status.
Error runService(commandContext& ctx);

// The unit text. `user` must have passed the user-name test.
std::string serviceUnit(const std::string& startCommand, const std::string& user,
                        const std::string& home, const std::string& dataDir);
// A systemd double-quoted value: backslashes and quotes escaped, control
// characters as C escapes, "%" doubled so no specifier is expanded.
std::string quoteSystemdValue(std::string_view text);
// quoteSystemdValue of "key=value".
std::string quoteSystemdEnv(std::string_view key, std::string_view value);
// A single-quoted shell word ('' for the empty text).
std::string shellQuote(std::string_view text);

// The install script. The copy of the executable to `globalCommand` is
// left out when `executable` already is that file (same device and inode).
std::string installScript(const std::string& executable, const std::string& globalCommand,
                          const std::string& unitFile);
// The uninstall script.
std::string uninstallScript();
// Runs `sh -c script`, through sudo unless already root, on the terminal.
// Errors: "系统服务操作失败: %w".
Error runPrivilegedScript(const std::string& script);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_SERVICE_H_
