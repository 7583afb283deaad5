// The desktop's system proxy pointed at the core's mixed port, cleared and
// reported: GNOME's (schema org.gnome.system.proxy) through gsettings, and
// in a KDE Plasma session KDE's own (kioslaverc, group "Proxy Settings")
// through kwriteconfig and kreadconfig, with GNOME's kept in step for GTK
// programs.
#ifndef TARVELNOST_SYSTEM_DESKTOP_H_
#define TARVELNOST_SYSTEM_DESKTOP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

enum class DesktopProxy { off, on };

// The host the desktop proxy points at: the core's mixed port is on loopback.
inline constexpr char kDesktopProxyHost[] = "127.0.0.1";

// Points the desktop proxy at kDesktopProxyHost and `mixedPort` (on) or
// sets its mode to none (off), then reads the mode back: gsettings can
// exit 0 without storing anything when no session bus is reachable.
// Errors: "未找到 gsettings，…", "未检测到桌面会话，…", "设置桌面代理失败: %w".
// In a KDE session KDE's settings are written and read back instead
// (errors: "未找到 kwriteconfig6 或 kwriteconfig5，…", "设置桌面代理失败:
// %w"), running KIO programs are told to re-read them, and then the GNOME
// steps run when gsettings is there; their failure is ignored.
Error setDesktopProxy(DesktopProxy state, int64_t mixedPort);

// True when XDG_CURRENT_DESKTOP names KDE (a Plasma session).
bool kdeSession();

// The desktop proxy as gsettings (in a KDE session: kreadconfig) reports it.
struct DesktopProxyReport {
  std::string mode;  // unquoted ("none", "manual", ...)
  std::string http;  // "host:port" of the HTTP proxy, empty when not both set
};
// Reads the mode and the HTTP host and port. Errors: "未找到 gsettings",
// "读取桌面代理失败: %w" (for the mode); in a KDE session "未找到
// kreadconfig6 或 kreadconfig5" and "读取桌面代理失败: %w".
Result<DesktopProxyReport> readDesktopProxy();
// True when the desktop proxy is manual and its HTTP proxy is
// kDesktopProxyHost:`mixedPort`; false also when it cannot be read.
bool desktopProxyPointsAt(int64_t mixedPort);
// Runs gsettings with `args`, its output on the terminal.
// Errors: "设置桌面代理失败: %w".
Error runGSettings(const std::vector<std::string>& args);
// Runs gsettings with `args` and returns its standard output.
// Errors: "读取桌面代理失败: %w".
Result<std::string> outputGSettings(const std::vector<std::string>& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_DESKTOP_H_
