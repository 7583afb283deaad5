// The systemd service: the running executable copied to the global
// command and a unit that runs `tarvelnost-cli service run` as the
// installing user with the TUN capabilities.
#ifndef TARVELNOST_SYSTEM_SERVICE_H_
#define TARVELNOST_SYSTEM_SERVICE_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace tarvelnost {

inline constexpr char kGlobalCommand[] = "/usr/local/bin/tarvelnost-cli";
inline constexpr char kServiceUnitName[] = "tarvelnost-cli.service";
inline constexpr char kServiceUnitDir[] = "/etc/systemd/system";

// Succeeds when systemctl is there and sudo is (or we are root).
// Errors: "当前系统没有 systemctl，暂不支持服务模式",
// "系统缺少 sudo，请使用 root 执行 service install".
Error checkServiceTools();
// Refuses a unit that would run as root (USER root) over a data directory
// that belongs to another user, who could replace the core it runs.
Error refuseRootOverOthersFiles(const std::string& dataDir);
// Refuses a data directory that someone other than root and the unit's
// user (USER) could replace, with the core the unit runs from it: the
// directory or one above it (as given and as resolved) belongs to another
// user, or is group- or world-writable. A root-owned directory with the
// sticky bit (/tmp) is safe: no one replaces there what they do not own.
// Error: "数据目录 %s 可被其他用户替换（%s %s），已拒绝安装；请把数据目录放在只有
// root 和服务用户能修改的位置".
Error refuseReplaceableDataDir(const std::string& dataDir);
// Installs the running executable as the global command and the unit for
// the installing user (USER, HOME) and `dataDir`, then enables and starts
// it, all through one privileged script.
Error installServiceUnit(const std::string& dataDir);
// Stops and removes the unit and the global command. The data directory
// stays.
Error uninstallServiceUnit();
// Shows `systemctl status`; succeeds whatever it reports.
Error showServiceStatus();

// The unit text. `user` must have passed the user-name test.
std::string serviceUnit(const std::string& startCommand, const std::string& user,
                        const std::string& home, const std::string& dataDir);
// A systemd double-quoted value: backslashes and quotes escaped, control
// characters as C escapes, "%" doubled so no specifier is expanded.
std::string quoteSystemdValue(std::string_view text);
// quoteSystemdValue of "key=value".
std::string quoteSystemdEnv(std::string_view key, std::string_view value);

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
