#include "system/desktop.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "system/shared.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

constexpr char kSchema[] = "org.gnome.system.proxy";
constexpr char kIgnoreHosts[] = "['localhost', '127.0.0.0/8', '::1']";

// KDE's proxy settings: a file under XDG_CONFIG_HOME and its group.
constexpr char kKioFile[] = "kioslaverc";
constexpr char kKioGroup[] = "Proxy Settings";
// The hosts of kIgnoreHosts, as KDE lists them.
constexpr char kKdeNoProxy[] = "localhost,127.0.0.0/8,::1";
// ProxyType values: 0 none, 1 manual.
constexpr char kKdeNone[] = "0";
constexpr char kKdeManual[] = "1";

// A value as gsettings prints it for a read ('manual'\n) without the
// quotes and the surrounding blanks.
std::string stripGSettingsValue(std::string_view raw) {
  constexpr std::string_view kStrip = "' \n\r\t";
  size_t begin = raw.find_first_not_of(kStrip);
  if (begin == std::string_view::npos) return {};
  size_t end = raw.find_last_not_of(kStrip);
  return std::string(raw.substr(begin, end - begin + 1));
}

// The eight settings of the switch-on, in the order they are written.
std::vector<std::vector<std::string>> switchOnSteps(int64_t mixedPort) {
  const std::string port = std::to_string(mixedPort);
  std::vector<std::vector<std::string>> steps = {{kSchema, "mode", "manual"}};
  for (const char* sub : {".http", ".https", ".socks"}) {
    steps.push_back({std::string(kSchema) + sub, "host", kDesktopProxyHost});
    steps.push_back({std::string(kSchema) + sub, "port", port});
  }
  steps.push_back({kSchema, "ignore-hosts", kIgnoreHosts});
  return steps;
}

// gsettings exits 0 even when it could not commit the change (no session
// bus under sudo or a bare ssh -X), so success is judged by the mode it
// reads back.
Error verifyMode(const std::string& wanted) {
  auto raw = outputGSettings({"get", kSchema, "mode"});
  if (!raw) return Error::wrap("设置桌面代理失败", raw.error());
  std::string mode = stripGSettingsValue(*raw);
  if (mode == wanted) return {};
  return Error::wrap("设置桌面代理失败",
                     Error::make("设置未生效，读回的代理模式是 " + quote(mode) + "，应为 " +
                                 quote(wanted) + "（gsettings 可能无法连接当前桌面会话）"));
}

Error setGnomeProxy(DesktopProxy state, int64_t mixedPort) {
  if (!sys().lookPath("gsettings")) {
    return Error::make("未找到 gsettings，当前桌面环境暂不支持自动设置 Network Proxy");
  }
  if (envOr("DISPLAY").empty() && envOr("WAYLAND_DISPLAY").empty()) {
    return Error::make("未检测到桌面会话，请手动设置代理或在桌面终端执行");
  }
  if (state == DesktopProxy::off) {
    TRY(runGSettings({"set", kSchema, "mode", "none"}));
    return verifyMode("none");
  }
  // Earlier steps stay applied when a later one fails: the user sees
  // which setting could not be written.
  for (auto& step : switchOnSteps(mixedPort)) {
    step.insert(step.begin(), "set");
    TRY(runGSettings(step));
  }
  return verifyMode("manual");
}

// The version 6 tool where present (Plasma 6), else version 5's.
std::optional<std::string> kdeTool(const std::string& name) {
  if (auto six = sys().lookPath(name + "6")) return six;
  return sys().lookPath(name + "5");
}

// Writes one key of KDE's proxy group, the tool's output on the terminal.
Error writeKdeSetting(const std::string& tool, const std::string& key, const std::string& value) {
  if (Error err = runInheriting({tool, "--file", kKioFile, "--group", kKioGroup, "--key", key, value})) {
    return Error::wrap("设置桌面代理失败", err);
  }
  return {};
}

// Reads one key of KDE's proxy group (empty text when it is not set).
Result<std::string> readKdeSetting(const std::string& tool, const std::string& key) {
  ChildOptions options;
  options.captureOutput = true;
  std::fflush(stdout);
  auto result = sys().run({tool, "--file", kKioFile, "--group", kKioGroup, "--key", key}, options);
  if (!result) return Error::wrap("读取桌面代理失败", result.error());
  if (result->exitStatus != 0) {
    return Error::wrap("读取桌面代理失败", exitStatusError(result->exitStatus));
  }
  std::string value = std::move(result->output);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

// Running KIO programs keep the settings they read at start until they are
// told to read them again. Best effort: without a session bus (or a tool
// to reach it) the next program started reads the new settings anyway.
// Without a bus address the signal is not tried: the D-Bus tools would
// then try to start a bus of their own.
void notifyKio() {
  const std::string runtimeDir = envOr("XDG_RUNTIME_DIR");
  if (envOr("DBUS_SESSION_BUS_ADDRESS").empty() &&
      (runtimeDir.empty() || !fileExists(pathJoin(runtimeDir, "bus")))) {
    return;
  }
  constexpr char kPath[] = "/KIO/Scheduler";
  constexpr char kSignal[] = "org.kde.KIO.Scheduler.reparseSlaveConfiguration";
  std::vector<std::string> argv;
  if (auto dbusSend = sys().lookPath("dbus-send")) {
    argv = {*dbusSend, "--session", "--type=signal", kPath, kSignal, "string:"};
  } else if (auto gdbus = sys().lookPath("gdbus")) {
    argv = {*gdbus, "emit", "--session", "--object-path", kPath, "--signal", kSignal, "''"};
  } else {
    return;
  }
  ChildOptions options;
  options.stdinPath = "/dev/null";
  options.captureOutput = true;
  options.quietStderr = true;
  (void)sys().run(argv, options);
}

// KDE's own settings: the addresses first and the proxy type last, so a
// failed step never leaves the manual type over stale addresses; the type
// is read back, then running KIO programs are told.
Error setKdeProxy(DesktopProxy state, int64_t mixedPort) {
  auto write = kdeTool("kwriteconfig");
  if (!write) return Error::make("未找到 kwriteconfig6 或 kwriteconfig5，无法设置 KDE 桌面代理");
  const std::string endpoint = std::string(kDesktopProxyHost) + " " + std::to_string(mixedPort);
  if (state == DesktopProxy::on) {
    TRY(writeKdeSetting(*write, "httpProxy", "http://" + endpoint));
    TRY(writeKdeSetting(*write, "httpsProxy", "http://" + endpoint));
    TRY(writeKdeSetting(*write, "socksProxy", "socks://" + endpoint));
    TRY(writeKdeSetting(*write, "NoProxyFor", kKdeNoProxy));
  }
  const std::string wanted = state == DesktopProxy::on ? kKdeManual : kKdeNone;
  TRY(writeKdeSetting(*write, "ProxyType", wanted));
  if (auto read = kdeTool("kreadconfig")) {
    auto type = readKdeSetting(*read, "ProxyType");
    if (!type) return Error::wrap("设置桌面代理失败", type.error());
    if (trimSpace(*type) != wanted) {
      return Error::wrap("设置桌面代理失败",
                         Error::make("设置未生效，读回的 ProxyType 是 " + quote(trimSpace(*type)) +
                                     "，应为 " + quote(wanted)));
    }
  }
  notifyKio();
  return {};
}

// KDE's proxy type in the words of GNOME's modes.
std::string kdeMode(const std::string& type) {
  if (type.empty() || type == kKdeNone) return "none";
  if (type == kKdeManual) return "manual";
  if (type == "2" || type == "3") return "auto";
  if (type == "4") return "environment";
  return type;
}

// "scheme://host port" (or "scheme://host:port") as "host:port".
std::string kdeEndpoint(std::string_view value) {
  std::string text = trimSpace(value);
  if (size_t scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  if (size_t space = text.find(' '); space != std::string::npos) {
    text = trimSpace(text.substr(0, space)) + ":" + trimSpace(text.substr(space + 1));
  }
  return text;
}

Result<DesktopProxyReport> readKdeProxy() {
  auto read = kdeTool("kreadconfig");
  if (!read) return Error::make("未找到 kreadconfig6 或 kreadconfig5");
  auto type = readKdeSetting(*read, "ProxyType");
  if (!type) return type.error();
  DesktopProxyReport report;
  report.mode = kdeMode(trimSpace(*type));
  auto http = readKdeSetting(*read, "httpProxy");
  if (http) report.http = kdeEndpoint(*http);
  return report;
}

}  // namespace

bool kdeSession() { return envOr("XDG_CURRENT_DESKTOP").find("KDE") != std::string::npos; }

Error setDesktopProxy(DesktopProxy state, int64_t mixedPort) {
  if (!kdeSession()) return setGnomeProxy(state, mixedPort);
  TRY(setKdeProxy(state, mixedPort));
  // GTK programs in a Plasma session read GNOME's settings; a desktop
  // without them (or without gsettings) is no failure here.
  if (sys().lookPath("gsettings")) (void)setGnomeProxy(state, mixedPort);
  return {};
}

bool desktopProxyPointsAt(int64_t mixedPort) {
  auto report = readDesktopProxy();
  return report && report->mode == "manual" &&
         report->http == std::string(kDesktopProxyHost) + ":" + std::to_string(mixedPort);
}

Result<DesktopProxyReport> readDesktopProxy() {
  if (kdeSession()) return readKdeProxy();
  if (!sys().lookPath("gsettings")) return Error::make("未找到 gsettings");
  auto mode = outputGSettings({"get", kSchema, "mode"});
  if (!mode) return mode.error();
  DesktopProxyReport report;
  report.mode = stripGSettingsValue(*mode);

  const std::string http = std::string(kSchema) + ".http";
  auto host = outputGSettings({"get", http, "host"});
  auto port = outputGSettings({"get", http, "port"});
  std::string rawHost = host ? *host : "";
  std::string rawPort = port ? *port : "";
  // An empty quoted host ('') is not blank: the line shows an empty host.
  if (!trimSpace(rawHost).empty() && !trimSpace(rawPort).empty()) {
    report.http = stripGSettingsValue(rawHost) + ":" + trimSpace(rawPort);
  }
  return report;
}

Error runGSettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (Error err = runInheriting(argv)) return Error::wrap("设置桌面代理失败", err);
  return {};
}

Result<std::string> outputGSettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.captureOutput = true;
  std::fflush(stdout);
  auto result = sys().run(argv, options);
  if (!result) return Error::wrap("读取桌面代理失败", result.error());
  if (result->exitStatus != 0) {
    return Error::wrap("读取桌面代理失败", exitStatusError(result->exitStatus));
  }
  return std::move(result->output);
}

}  // namespace tarvelnost
