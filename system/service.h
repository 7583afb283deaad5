// The systemd service: the running executable copied to the global
// command and a unit that runs `tarvelnost-cli service run` as the
// installing user with the TUN capabilities.
#ifndef TARVELNOST_SYSTEM_SERVICE_H_
#define TARVELNOST_SYSTEM_SERVICE_H_

#include <cstdint>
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

// ---- The subscription refresh timer: a oneshot unit that runs
// `update --reload` as the service's user, and a timer that starts it
// every few hours.

inline constexpr char kUpdateServiceName[] = "tarvelnost-cli-update.service";
inline constexpr char kUpdateTimerName[] = "tarvelnost-cli-update.timer";
// The refresh interval in whole hours: 24 unless the provider suggests
// another, at most a week.
inline constexpr int kDefaultUpdateHours = 24;
inline constexpr int kMinUpdateHours = 1;
inline constexpr int kMaxUpdateHours = 168;

// The hours of `--every`: a whole number from kMinUpdateHours to
// kMaxUpdateHours, written in decimal digits only.
// Error: "更新间隔须为 1 到 168 之间的整数小时: %q".
Result<int> parseUpdateHours(std::string_view text);
// The interval when none is given: the provider's profile-update-interval
// hint (`providerHours`, 0 for none) brought into 1..168, else 24.
int defaultUpdateHours(int64_t providerHours);

// Fails unless systemd manages this machine (`runDir` exists; systemd
// creates /run/systemd/system at boot).
// Error: "系统没有运行 systemd，无法安装自动更新定时器".
Error requireRunningSystemd(const std::string& runDir = "/run/systemd/system");

// The oneshot unit: `command` update --reload as `user` (which must have
// passed the user-name test), with HOME and TARVELNOST_HOME set as in the
// service's unit.
std::string updateServiceUnit(const std::string& command, const std::string& user,
                              const std::string& home, const std::string& dataDir);
// The timer: five minutes after boot, then `hours` after each run, each
// start delayed by up to five random minutes.
std::string updateTimerUnit(int hours);
// The script that puts both units in place and enables and starts the
// timer.
std::string autoUpdateInstallScript(const std::string& serviceFile, const std::string& timerFile);
// The script that stops and disables the timer and removes both units.
std::string autoUpdateRemoveScript();

// What the update unit runs: the global command when it is installed,
// else the running executable.
Result<std::string> updateCommand();
// Writes both units for the installing user (USER, HOME, decided as for
// the service; the caller applies refuseRootOverOthersFiles) and
// `dataDir`, and installs them through one privileged script.
// Errors: those of the user test, "系统服务操作失败: %w".
Error installAutoUpdate(const std::string& dataDir, int hours);
// Stops the timer and removes both units through one privileged script.
Error removeAutoUpdate();

// The installed timer as read from `unitDir`.
struct autoUpdateState {
  bool installed = false;
  int hours = 0;  // its OnUnitActiveSec in hours; 0 when unreadable
};
autoUpdateState readAutoUpdate(const std::string& unitDir = kServiceUnitDir);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_SERVICE_H_
