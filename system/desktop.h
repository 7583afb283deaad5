// The GNOME desktop's system proxy (schema org.gnome.system.proxy) pointed
// at the core's mixed port, cleared and reported through gsettings.
#ifndef TARVELNOST_SYSTEM_DESKTOP_H_
#define TARVELNOST_SYSTEM_DESKTOP_H_

#include <string>
#include <vector>

#include "app/context.h"

namespace tarvelnost {

enum class DesktopProxy { off, on };

// `proxy [on|off|status]` and the Chinese words.
Error desktopProxy(commandContext& ctx, const Args& args);
// Points the desktop proxy at 127.0.0.1 and the mixed port (on) or sets its
// mode to none (off), then reads the mode back: gsettings can exit 0
// without storing anything when no session bus is reachable.
// Errors: "未找到 gsettings，…", "未检测到桌面会话，…", "设置桌面代理失败: %w".
Error setDesktopProxy(commandContext& ctx, DesktopProxy state);
// Prints the desktop proxy mode and, when set, the HTTP host and port.
Error desktopProxyStatus(commandContext& ctx);
// Runs gsettings with `args`, its output on the terminal.
// Errors: "设置桌面代理失败: %w".
Error runGSettings(const std::vector<std::string>& args);
// Runs gsettings with `args` and returns its standard output.
// Errors: "读取桌面代理失败: %w".
Result<std::string> outputGSettings(const std::vector<std::string>& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_DESKTOP_H_
