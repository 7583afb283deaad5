/*
 * Runs the `doctor` diagnostics. runDoctorChecks builds a list of DoctorCheck results in a fixed
 * order: data directory, config, login, subscription, core, TUN, system tools, systemd, desktop,
 * controller, local ports and core log. Earlier checks feed later ones. The config read by
 * checkConfigFile serves the login check and, with defaults applied, the rest; the core that
 * locateCore finds and runs decides the TUN check; and whether the controller answered decides how
 * checkPorts tests the ports. doctorCommand prints the list as text or JSON and fails when any
 * required check did not pass.
 */
#include "app/commands/doctor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "control/controller.h"
#include "config/paths.h"
#include "core/bundle.h"
#include "core/mixed_port.h"
#include "core/peer.h"
#include "profile/yaml_tree.h"
#include "system/service.h"
#include "system/shared.h"
#include "system/tun.h"
#include "util/flags.h"
#include "util/json_limits.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/system.h"
#include "util/tail.h"

namespace tarvelnost {
namespace {

// How long the controller may take to answer the doctor.
constexpr int kControllerLimitMs = 3000;
// How long the core has to answer a greeting on its mixed port.
constexpr int kMixedPortProbeMs = 1000;
// How much of the end of core.log is searched for errors.
constexpr off_t kLogTail = 64 * 1024;

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(std::string_view text) {
  // Splits on line feeds only, and a trailing feed adds no empty last element: "a\n\nb\n" gives
  // "a", "", "b".
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

DoctorCheck pass(std::string check, std::string detail) {
  // Field order is check, ok, detail, fix, optional. A pass has no fix, and both helpers start a
  // check as required.
  return {std::move(check), true, std::move(detail), "", false};
}
DoctorCheck fail(std::string check, std::string detail, std::string fix) {
  return {std::move(check), false, std::move(detail), std::move(fix), false};
}
// Marks a check as optional by default; checkTun and checkTools pass a computed flag that keeps it
// required when it matters.
DoctorCheck asOptional(DoctorCheck c, bool isOptional = true) {
  c.optional = isOptional;
  return c;
}

std::string octal(mode_t mode) {
  char buf[8];
  // Only the permission bits are kept, so a directory with mode 040700 prints as "0700".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

DoctorCheck checkDataDirectory(const paths& p) {
  const std::string name = "数据目录";
  struct stat st;
  // Checks run in order and the first failure is returned: existence, being a directory, ownership
  // by the effective user, then no group or other access.
  if (::stat(p.home.c_str(), &st) != 0) {
    return fail(name, p.home + " 不存在", "执行 tarvelnost-cli login 登录（会创建数据目录）");
  }
  if (!S_ISDIR(st.st_mode)) return fail(name, p.home + " 不是目录", "移走该文件后重新登录");
  if (st.st_uid != sys().geteuid()) {
    return fail(name, p.home + " 的所有者是 uid " + std::to_string(st.st_uid),
                "sudo chown -R \"$(id -u):$(id -g)\" " + shellQuote(p.home));
  }
  // Any bit in 077 fails the check, so 0750 and 0701 are both reported, while 0700 passes.
  if ((st.st_mode & 077) != 0) {
    return fail(name, p.home + " 权限为 " + octal(st.st_mode) + "，其他用户可以访问",
                "chmod 700 " + shellQuote(p.home));
  }
  return pass(name, p.home + " (" + octal(st.st_mode) + ")");
}

// The record, when config.json can be read; the check says why not.
DoctorCheck checkConfigFile(const paths& p, std::optional<config>& loaded) {
  const std::string name = "配置文件";
  struct stat st;
  if (::stat(p.configFile.c_str(), &st) != 0) {
    // A missing file still yields an empty config, so checkLogin reports "not logged in" rather
    // than an unreadable file. A load error, by contrast, leaves loaded empty.
    loaded = config{};
    return fail(name, "config.json 不存在", "执行 tarvelnost-cli login 登录");
  }
  auto cfg = loadConfig(p.configFile);
  if (!cfg) {
    return fail(name, cfg.error().text(),
                "配置无法读取（主机名或 HOME 变化后也会如此），删除 " + shellQuote(p.configFile) +
                    " 后执行 tarvelnost-cli login 重新登录");
  }
  // The record is kept even when the permission check below fails, so later checks still use it.
  loaded = std::move(*cfg);
  // Only exactly 0600 passes; both 0400 and 0644 fail.
  if ((st.st_mode & 07777) != 0600) {
    return fail(name, "config.json 权限为 " + octal(st.st_mode) + "，应为 0600",
                "chmod 600 " + shellQuote(p.configFile));
  }
  return pass(name, "可读取 (0600)");
}

DoctorCheck checkLogin(const std::optional<config>& cfg) {
  const std::string name = "登录";
  if (!cfg) return fail(name, "配置文件无法读取", "先处理配置文件的问题");
  if (cfg->Token.empty()) return fail(name, "未登录", "执行 tarvelnost-cli login");
  return pass(name, cfg->Email.empty() ? "已登录" : "已登录: " + cfg->Email);
}

DoctorCheck checkSubscription(const paths& p) {
  const std::string name = "订阅";
  if (!fileExists(p.profileEnc)) {
    return fail(name, "尚未下载订阅", "执行 tarvelnost-cli update");
  }
  auto text = readEncryptedFile(p.profileEnc, "profile");
  if (!text) {
    return fail(name, "无法解密: " + text.error().text(), "执行 tarvelnost-cli update 重新下载");
  }
  auto doc = yamlDocument::parse(*text);
  if (!doc) {
    return fail(name, "无法解析: " + doc.error().text(), "执行 tarvelnost-cli update 重新下载");
  }
  const yamlNode* root = (*doc)->root;
  const yamlNode* proxies = root && root->isMapping() ? root->get("proxies") : nullptr;
  // A profile without a proxies sequence still passes, with a count of 0.
  size_t count = proxies && proxies->isSequence() ? proxies->size() : 0;
  return pass(name, "可解析，" + std::to_string(count) + " 个节点");
}

// A temporary directory removed with what is in it when the guard goes.
class TempCoreDir {
 public:
  TempCoreDir() {
    std::string base = envOr("TMPDIR", "/tmp") + "/tarvelnost-doctor-XXXXXX";
    // mkdtemp replaces the XXXXXX in place. On failure path_ stays empty, which locateCore reports
    // as being unable to create a temporary directory.
    if (::mkdtemp(base.data())) path_ = base;
  }
  ~TempCoreDir() {
    // The core executable is unlinked before rmdir, because rmdir removes only an empty directory.
    if (path_.empty()) return;
    ::unlink(pathJoin(path_, core::kExecutableName).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The core binary to run, and whether it lies in the TempCoreDir.
struct CoreFound {
  std::string path;
  bool temporary = false;  // extracted for this check only
};

// The core `start` would run, found by the one locator `start`,
// `restart`, `service` and `tun` use (resolveCore, without --core), but
// without writing to the data directory.
Result<CoreFound> locateCore(const paths& p, TempCoreDir& temp) {
  // When TARVELNOST_CORE is non-blank or a core is already in bin, resolveCore has nothing to
  // extract, so it is called on the real paths.
  const bool named = !trimSpace(envOr("TARVELNOST_CORE")).empty();
  if (named || fileExists(pathJoin(p.bin, core::kExecutableName))) {
    auto found = resolveCore(p, "");
    if (!found) return found.error();
    return CoreFound{*found, false};
  }
  // Not extracted yet: resolveCore would extract it into bin, so it
  // extracts into a throw-away directory instead.
  if (temp.path().empty()) return Error::make("无法创建临时目录");
  // A copy of the paths with only bin redirected to the temporary directory.
  paths scratch = p;
  scratch.bin = temp.path();
  auto found = resolveCore(scratch, "");
  if (!found) return found.error();
  // temporary is set only when the returned path lies inside the temporary directory.
  return CoreFound{*found, startsWith(*found, temp.path() + "/")};
}

// The core's last line of `-v` output (the version).
Result<std::string> coreVersion(const std::string& core) {
  ChildOptions options;
  // Output is captured and stderr is quieted; stdin from /dev/null keeps the core from reading the
  // terminal.
  options.captureOutput = true;
  options.quietStderr = true;
  options.stdinPath = "/dev/null";
  auto result = sys().run({core, "-v"}, options);
  if (!result) return result.error();
  if (result->exitStatus != 0) {
    return Error::make("-v 退出状态 " + std::to_string(result->exitStatus));
  }
  std::string version;
  // The last non-blank line, trimmed, is the result; output with no such line gives an empty
  // version.
  for (const std::string& line : lines(result->output)) {
    if (!trimSpace(line).empty()) version = trimSpace(line);
  }
  return version;
}

DoctorCheck checkTunPermission(const std::optional<CoreFound>& core) {
  const std::string name = "TUN 权限";
  // Root needs no file capabilities, so this passes whatever the core.
  if (sys().geteuid() == 0) return pass(name, "以 root 运行");
  if (!core) return fail(name, "没有可用的核心", "先处理核心的问题");
  // A core extracted only into the temporary directory is removed after the checks, so it has no
  // capabilities to check.
  if (core->temporary) {
    return fail(name, "内置核心尚未解出，未授权", "执行 tarvelnost-cli tun install");
  }
  if (coreHasTunCapability(core->path)) return pass(name, core->path + " 已有 TUN 能力");
  return fail(name, core->path + " 没有 cap_net_admin,cap_net_bind_service",
              "执行 tarvelnost-cli tun install");
}

// Needed only with TUN on: without it the core runs unprivileged.
DoctorCheck checkTun(const std::optional<CoreFound>& core, bool tunOn) {
  // Optional when TUN is off, required when it is on.
  return asOptional(checkTunPermission(core), !tunOn);
}

// sudo serves `service install` and `tun install`; setcap and getcap serve
// TUN. Only setcap and getcap with TUN on are required.
DoctorCheck checkTools(bool tunOn) {
  std::vector<std::string> missing;
  // missing keeps the order setcap, getcap, sudo, which the front() and back() tests below rely
  // on.
  for (const char* tool : {"setcap", "getcap", "sudo"}) {
    if (!findSystemTool(tool)) missing.push_back(tool);
  }
  if (missing.empty()) return pass("系统工具", "setcap、getcap、sudo 均可用");
  std::string packages;
  for (const std::string& tool : missing) {
    // setcap and getcap both map to libcap2-bin, which is added only once: missing setcap, getcap
    // and sudo gives " libcap2-bin sudo".
    const char* package = tool == "sudo" ? "sudo" : "libcap2-bin";
    if (packages.find(package) == std::string::npos) packages += std::string(" ") + package;
  }
  // sudo comes last, so back() being "sudo" means sudo is missing and the fix runs apt as root.
  // front() not being "sudo" means setcap or getcap is missing, and only that is required, and
  // only with TUN on.
  bool noSudo = missing.back() == "sudo";
  bool required = tunOn && missing.front() != "sudo";
  return asOptional(fail("系统工具", "缺少 " + join(missing, "、"),
                       (noSudo ? "以 root 执行: apt install" : "sudo apt install") + packages),
                  !required);
}

DoctorCheck checkSystemd() {
  const std::string name = "systemd 服务";
  // systemd is taken as running only when systemctl is on the PATH and /run/systemd/system exists.
  auto systemctl = sys().lookPath("systemctl");
  struct stat st;
  // Optional until the service is installed: then it is how the proxy runs.
  if (!systemctl || ::stat("/run/systemd/system", &st) != 0) {
    return asOptional(fail(name, "未检测到运行中的 systemd",
                         "系统服务需要 systemd；也可以用 tarvelnost-cli start 在后台运行核心"));
  }
  std::string unit = pathJoin(kServiceUnitDir, kServiceUnitName);
  // With no unit file the check passes as optional; once the unit exists, a service that is not
  // active fails as required.
  if (!fileExists(unit)) return asOptional(pass(name, "systemd 可用，系统服务未安装"));
  ChildOptions options;
  options.captureOutput = true;
  options.quietStderr = true;
  auto state = sys().run({*systemctl, "is-active", kServiceUnitName}, options);
  // A failed systemctl run is reported as "unknown"; otherwise the trimmed output is compared with
  // "active".
  std::string active = state ? trimSpace(state->output) : "unknown";
  if (active == "active") return pass(name, "系统服务运行中");
  return fail(name, "系统服务状态: " + active,
              "sudo systemctl restart tarvelnost-cli，并用 journalctl -u tarvelnost-cli 查看原因");
}

DoctorCheck checkDesktop() {
  const std::string name = "桌面代理";
  bool gsettings = sys().lookPath("gsettings").has_value();
  std::string runtime = envOr("XDG_RUNTIME_DIR");
  struct stat st;
  // A session bus counts as present when DBUS_SESSION_BUS_ADDRESS is set or $XDG_RUNTIME_DIR/bus
  // is a socket.
  bool bus = !envOr("DBUS_SESSION_BUS_ADDRESS").empty() ||
             (!runtime.empty() && ::stat(pathJoin(runtime, "bus").c_str(), &st) == 0 &&
              S_ISSOCK(st.st_mode));
  // Every outcome of this check is optional.
  if (gsettings && bus) return asOptional(pass(name, "gsettings 与会话总线可用"));
  if (!gsettings) {
    return asOptional(
        fail(name, "缺少 gsettings", "sudo apt install libglib2.0-bin（桌面代理需要 GNOME 桌面）"));
  }
  return asOptional(
      fail(name, "没有会话总线（不在桌面会话中）", "在 GNOME 桌面会话的终端中执行 tarvelnost-cli proxy on"));
}

// host and port of "host:port" or "[v6]:port".
std::optional<std::pair<std::string, int>> splitHostPort(const std::string& address) {
  // The last colon separates host from port, so "[::1]:9090" gives host "::1" and port 9090.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view digits = std::string_view(address).substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The port must be all digits and within 1 to 65535; "9090x", "0" and "70000" are rejected.
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  // An empty host, as in ":9090", means the IPv4 loopback address.
  if (host.empty()) host = "127.0.0.1";
  return std::make_pair(host, port);
}

enum class PortUse { free, taken, unknown };

// Whether something listens on host:port: a connection is tried, and a
// refused one is confirmed by binding the port for a moment (the socket
// is closed at once; nothing keeps it).
PortUse portUse(const std::string& host, int port, bool probeBind) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric host and service only: a host name makes getaddrinfo fail and yields unknown, without
  // any DNS lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
    return PortUse::unknown;
  }
  PortUse use = PortUse::unknown;
  // Only the first address returned is tried.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // A completed connection means something listens. A refusal or any other failure leaves the
    // answer to the bind probe.
    if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) use = PortUse::taken;
    ::close(fd);
  }
  // probeBind chooses between a bind test and assuming the port is free; every caller in this file
  // passes true.
  if (use == PortUse::unknown && probeBind) {
    fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // SO_REUSEADDR lets the bind succeed despite connections lingering in TIME_WAIT, so those
      // alone do not make the port count as taken.
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // A bind that fails for any reason counts as taken.
      use = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 ? PortUse::free : PortUse::taken;
      ::close(fd);
    }
  } else if (use == PortUse::unknown) {
    use = PortUse::free;
  }
  ::freeaddrinfo(res);
  return use;
}

DoctorCheck checkController(const controllerClient& ctl, bool& answered) {
  const std::string name = "控制接口";
  // answered tells checkPorts whether something speaks on the controller address; it is set both
  // on success and on a 401.
  answered = false;
  std::string reply;
  Error err = controllerGETRecord(ctl, "/version", &reply);
  std::string address = controllerURL(ctl);
  if (!err) {
    answered = true;
    std::string version;
    nlohmann::json parsed;
    // The version is read only when the reply is within the JSON limits, and parsing never throws.
    // A missing or non-string field just leaves the version out of the detail.
    if (!checkJSONLimits(reply)) parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_object() && parsed.contains("version") && parsed["version"].is_string()) {
      // The controller's words reach the terminal: its control characters must not.
      version = sanitizeForTerminal(parsed["version"].get<std::string>());
    }
    return pass(name, address + " 已响应" + (version.empty() ? "" : "，核心版本 " + version));
  }
  // A 401 means a controller answered but rejected this secret, and checkPorts then treats it as a
  // running core.
  if (err.is(ErrorKind::controllerStatus, 401)) {
    answered = true;
    return fail(name, address + " 拒绝了密钥（可能是另一个核心在使用该端口）",
                "执行 tarvelnost-cli restart；若仍失败，停止占用该端口的其他核心");
  }
  // Nothing listening is the common case: the core is not running.
  std::string detail = address + " 无响应";
  // Plain unavailability, the usual case when the core is stopped, gets no error text appended.
  if (!err.is(ErrorKind::controllerUnavailable)) detail += ": " + err.text();
  return fail(name, detail, "执行 tarvelnost-cli start");
}

DoctorCheck checkPorts(const paths& p, const config& cfg, bool controllerAnswered) {
  const std::string name = "本地端口";
  int mixed = static_cast<int>(cfg.MixedPort);
  // When the controller answered, only the proxy-greeting probe runs; otherwise both ports are
  // tested for other listeners.
  if (controllerAnswered) {
    // Another program may hold the port and accept connections: only an
    // answer to the proxy greeting, the check `start` makes, is the core's.
    if (mixedPortAnswers(mixed, kMixedPortProbeMs)) {
      return pass(name, "混合端口 " + std::to_string(mixed) + " 可连接");
    }
    std::string detail = "核心在运行，但混合端口 " + std::to_string(mixed) +
                         " 没有应答代理握手（可能被其他程序占用）";
    std::string why = mixedPortFailureLine(p.log, mixed);
    if (!why.empty()) detail += "；核心日志: " + sanitizeForTerminal(why);
    return fail(name, detail,
                "查看 tarvelnost-cli logs 中端口被占用的原因，停止占用它的程序后执行 tarvelnost-cli restart");
  }
  std::vector<std::string> taken;
  auto controller = splitHostPort(cfg.Controller);
  // An unparsable controller address skips the controller port, and an unknown port state counts
  // as not taken.
  if (controller && portUse(controller->first, controller->second, true) == PortUse::taken) {
    taken.push_back("控制端口 " + std::to_string(controller->second));
  }
  if (portUse("127.0.0.1", mixed, true) == PortUse::taken) {
    taken.push_back("混合端口 " + std::to_string(mixed));
  }
  if (taken.empty()) {
    return pass(name, "核心未运行，控制端口与混合端口 " + std::to_string(mixed) + " 均空闲");
  }
  return fail(name, join(taken, "、") + " 已被其他程序占用",
              "用 ss -ltnp 找到占用端口的程序并停止它");
}

DoctorCheck checkCoreLog(const paths& p) {
  const std::string name = "核心日志";
  struct stat st;
  // Having no log file yet is a pass, not a failure.
  if (::stat(p.log.c_str(), &st) != 0) return pass(name, "暂无日志");
  auto text = readTail(p.log, kLogTail);
  if (!text) return fail(name, "无法读取: " + text.error().text(), "检查 core.log 的权限");
  std::string_view tail = *text;
  // The tail is cut to at most kLogTail bytes, so its first line may be partial.
  if (tail.size() > static_cast<size_t>(kLogTail)) tail = tail.substr(tail.size() - kLogTail);
  std::vector<std::string> errors;
  // A line matches when "level=error" or "level=fatal" appears anywhere in it.
  for (const std::string& line : lines(tail)) {
    if (line.find("level=error") != std::string::npos ||
        line.find("level=fatal") != std::string::npos) {
      // The core's words reach the terminal: without control characters.
      errors.push_back(sanitizeForTerminal(line));
    }
  }
  // With more than three matches only the last three are kept, still oldest first; five errors
  // leave the third, fourth and fifth.
  if (errors.empty()) return pass(name, "最近没有错误");
  // The last three, oldest first.
  if (errors.size() > 3) errors.erase(errors.begin(), errors.end() - 3);
  return fail(name, "最近的错误: " + join(errors, " | "), "按错误内容处理，完整日志见 tarvelnost-cli logs");
}

}  // namespace

std::vector<DoctorCheck> runDoctorChecks() {
  std::vector<DoctorCheck> checks;
  auto located = locatePaths();
  if (!located) {
    // Without a data directory no other check can run, so the list holds only this entry.
    checks.push_back(fail("数据目录", located.error().text(), "设置 HOME 或 TARVELNOST_HOME"));
    return checks;
  }
  const paths& p = *located;
  checks.push_back(checkDataDirectory(p));
  std::optional<config> loaded;
  checks.push_back(checkConfigFile(p, loaded));
  checks.push_back(checkLogin(loaded));
  checks.push_back(checkSubscription(p));

  // The rest works with the defaults when the record cannot be read.
  config cfg = loaded.value_or(config{});
  // Defaults are applied whether or not the record was loaded, so the checks below always get a
  // complete config.
  applyConfigDefaults(cfg);

  // Declared before locating the core so it outlives every use of a core extracted into it; the
  // directory is removed when this function returns.
  TempCoreDir temp;
  std::optional<CoreFound> core;
  auto found = locateCore(p, temp);
  if (!found) {
    checks.push_back(fail("核心", found.error().text(),
                          "检查 TARVELNOST_CORE，或使用 tarvelnost-cli start --core 指定核心"));
  } else if (auto version = coreVersion(found->path); !version) {
    checks.push_back(fail("核心", found->path + " 无法运行: " + version.error().text(),
                          "检查核心文件是否完整、是否为 linux-amd64 版本"));
  } else {
    // core is set only when the binary actually ran with -v, so an unrunnable core makes the TUN
    // check report that no core is usable.
    core = *found;
    std::string where = found->temporary ? "内置核心（尚未解出，已在临时目录中试运行）" : found->path;
    checks.push_back(pass("核心", where + "，版本 " + *version));
  }
  // Whether TUN is on decides if the TUN and tool checks are required.
  const bool tunOn = systemTunEnabled(cfg);
  checks.push_back(checkTun(core, tunOn));
  checks.push_back(checkTools(tunOn));
  checks.push_back(checkSystemd());
  checks.push_back(checkDesktop());

  bool answered = false;
  // The client uses the configured address and secret with a 3000 ms limit, and answered then
  // steers checkPorts.
  checks.push_back(checkController({cfg.Controller, cfg.Secret, kControllerLimitMs}, answered));
  checks.push_back(checkPorts(p, cfg, answered));
  checks.push_back(checkCoreLog(p));
  return checks;
}

std::string formatDoctorChecks(const std::vector<DoctorCheck>& checks) {
  std::string out;
  for (const DoctorCheck& c : checks) {
    // ✓ marks a pass, ○ a failed optional check and ✗ a failed required one; the optional tag
    // appears on passing optional checks too.
    out += (c.ok ? "✓ " : c.optional ? "○ " : "✗ ") + c.check + (c.optional ? "（可选）" : "") +
           ": " + c.detail;
    // The fix is printed only for a check that failed.
    if (!c.ok) out += "，处理: " + c.fix;
    out += "\n";
  }
  return out;
}

std::string doctorChecksJSON(const std::vector<DoctorCheck>& checks) {
  nlohmann::json list = nlohmann::json::array();
  for (const DoctorCheck& c : checks) {
    list.push_back({{"check", c.check},
                    {"ok", c.ok},
                    {"optional", c.optional},
                    {"detail", c.detail},
                    {"fix", c.ok ? nlohmann::json(nullptr) : nlohmann::json(c.fix)}});
  }
  // Invalid UTF-8 (from a log line) is replaced rather than refused.
  // Control characters are escaped, C1 ones too.
  return escapeC1InJSON(list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

Error doctorCommand(const Args& args) {
  FlagSet flags;
  bool* json = flags.boolFlag("json", false);
  TRY(flags.parse(args));
  std::vector<DoctorCheck> checks = runDoctorChecks();
  // The full report is written before any error is returned.
  std::string out = *json ? doctorChecksJSON(checks) : formatDoctorChecks(checks);
  std::fwrite(out.data(), 1, out.size(), stdout);
  size_t failed = 0;
  // Only failed required checks are counted, so optional failures never make the command fail; two
  // required failures give "2 项检查未通过".
  for (const DoctorCheck& c : checks) failed += c.ok || c.optional ? 0 : 1;
  if (failed > 0) return Error::make(std::to_string(failed) + " 项检查未通过");
  return {};
}

}  // namespace tarvelnost
