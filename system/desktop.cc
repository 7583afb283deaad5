#include "system/desktop.h"

#include <cstdio>
#include <string_view>

#include "system/shared.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

constexpr char kSchema[] = "org.gnome.system.proxy";
constexpr char kIgnoreHosts[] = "['localhost', '127.0.0.0/8', '::1']";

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

}  // namespace

Error setDesktopProxy(DesktopProxy state, int64_t mixedPort) {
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

Result<DesktopProxyReport> readDesktopProxy() {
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
