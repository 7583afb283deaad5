/*
 * Installs, removes and reports the systemd units that run the program as a service and refresh
 * its subscription on a timer. Unit text is filled from templates with values quoted for systemd,
 * written to a private temporary file, then copied into the unit directory by a shell script run
 * through sudo unless already root. Installs take the account from USER and HOME; the
 * data-directory checks guard units that would run files others can change. Removal scripts carry
 * on past units already gone.
 */
#include "system/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/fd.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

// The four %s are filled by serviceUnit in order: user, HOME assignment, TARVELNOST_HOME
// assignment, start command.
constexpr char kUnitTemplate[] =
    "[Unit]\n"
    "Description=Tarvelnost CLI proxy service\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "User=%s\n"
    "Environment=%s\n"
    "Environment=%s\n"
    "ExecStart=%s service run\n"
    "Restart=on-failure\n"
    "RestartSec=3\n"
    "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_BIND_SERVICE\n"
    "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE\n"
    "NoNewPrivileges=false\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Fills the %s placeholders of `format` in order.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  // A %s is replaced only while values remain; other percent signs, and %s beyond the values, are
  // copied as they are.
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' &&
        value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Characters that would let the user name break out of its unit line.
bool unsafeUserName(std::string_view user) {
  // Checked on the raw name: User= is not quoted, so quotes, backslashes or whitespace could
  // reshape the line.
  return user.find_first_of(" \t\r\n\"'\\") != std::string_view::npos;
}

// systemd expands specifiers in User= too: "%" must be doubled to stay a
// literal part of the name.
std::string escapeSpecifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // "a%b" becomes "a%%b", which systemd reads back as "a%b".
    if (c == '%') out += '%';
  }
  return out;
}

// The unit text waits in a private temporary file (created exclusively,
// 0600) until the privileged script copies it into place; the file goes on
// every way out.
class TempUnitFile {
 public:
  // Removes only a path create has recorded; a failed open leaves path_ empty.
  ~TempUnitFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // Creates the file in TMPDIR (else /tmp), named after the unit kind
  // (`suffix`), and writes `text` into it.
  Error create(const std::string& text, const std::string& suffix = ".service") {
    std::string dir = envOr("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    dir = pathAbs(dir);
    UniqueFd fd;
    std::string path;
    // Retries only while the name is taken (EEXIST); O_EXCL refuses any existing entry, a planted
    // link included. Any other open error ends the loop and is reported.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      uint32_t random = 0;
      if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        // When getrandom cannot fill all four bytes a clock-derived number is used; adding attempt
        // keeps tries different while the clock value stays the same.
        random = static_cast<uint32_t>(sys().now() * 2654435761u + attempt);
      }
      path = pathJoin(dir, "tarvelnost-cli-" + std::to_string(random) + suffix);
      fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd || errno != EEXIST) break;
    }
    if (!fd) return Error::fromErrno(errno, "open " + path);
    // Recorded before the write, so a failed write or close still has the partial file removed.
    path_ = path;
    if (int err = writeAll(fd.get(), text)) return Error::fromErrno(err, "write " + path);
    // release hands the descriptor to close so a close error is reported rather than lost in
    // UniqueFd.
    if (::close(fd.release()) != 0) return Error::fromErrno(errno, "close " + path);
    return {};
  }

 private:
  std::string path_;
};

// The user a unit runs as and its home: the installing user's, from USER
// and HOME.
struct unitAccount {
  std::string user, home;
};
Result<unitAccount> installingAccount() {
  // Both come from the environment, so the unit gets whatever user and home the command ran with.
  unitAccount account{envOr("USER"), envOr("HOME")};
  if (account.home.empty()) return Error::make("$HOME is not defined");
  if (account.user.empty()) return Error::make("未读取到当前用户名");
  if (unsafeUserName(account.user)) {
    return Error::make("当前用户名不适合自动写入 systemd 服务: " + account.user);
  }
  return account;
}

constexpr char kUpdateServiceTemplate[] =
    "[Unit]\n"
    "Description=Tarvelnost CLI subscription refresh\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "User=%s\n"
    "Environment=%s\n"
    "Environment=%s\n"
    "ExecStart=%s update --reload\n";

constexpr char kUpdateTimerTemplate[] =
    "[Unit]\n"
    "Description=Tarvelnost CLI subscription refresh timer\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=5min\n"
    "OnUnitActiveSec=%sh\n"
    "RandomizedDelaySec=5min\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Compares device and inode, so paths through links to one file match; false when either stat
  // fails.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// A unit that runs as root must not run what another user can replace:
// `sudo -E tarvelnost-cli service install` keeps the user's data directory
// (and its core) while USER becomes root.
Error refuseRootOverOthersFiles(const std::string& dataDir) {
  const std::string user = envOr("USER");
  const struct passwd* account = user.empty() ? nullptr : ::getpwnam(user.c_str());
  // A name mapping to uid 0 counts as root like "root" itself.
  const bool rootUnit = user == "root" || (account && account->pw_uid == 0);
  if (!rootUnit) return {};
  struct stat st;
  if (::stat(dataDir.c_str(), &st) != 0) return Error::fromErrno(errno, "stat " + dataDir);
  if (st.st_uid == 0) return {};
  return Error::make("服务将以 root 身份运行，但数据目录 " + dataDir +
                     " 属于其他用户，已拒绝安装；请以该用户身份执行 tarvelnost-cli service install");
}

namespace {

// `path` and every directory above it, up to "/".
void selfAndParents(std::string path, std::vector<std::string>& out) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (;;) {
    // "/a/b/" yields "/a/b", "/a", "/"; a relative "a" yields only itself.
    out.push_back(path);
    size_t slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) return;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace

Error refuseReplaceableDataDir(const std::string& dataDir) {
  const std::string user = envOr("USER");
  const struct passwd* account = user.empty() ? nullptr : ::getpwnam(user.c_str());
  // A name without an account is refused later; meanwhile the installing
  // user stands for it.
  const uid_t unitUid = account ? account->pw_uid : sys().geteuid();
  std::vector<std::string> dirs;
  const std::string given = pathAbs(dataDir);
  selfAndParents(given, dirs);
  // A link on the way leads elsewhere: the directories it leads through
  // count as well.
  if (char* real = ::realpath(given.c_str(), nullptr)) {
    // Ancestors of both the given and the resolved path are checked, so a link cannot hide the
    // real directories; a path seen twice is merely checked again.
    selfAndParents(real, dirs);
    std::free(real);
  }
  for (const std::string& dir : dirs) {
    struct stat st;
    // A directory that cannot be stat'ed stops the install, a data directory not yet created
    // included.
    if (::stat(dir.c_str(), &st) != 0) return Error::fromErrno(errno, "stat " + dir);
    const char* why = nullptr;
    if (st.st_uid != 0 && st.st_uid != unitUid) {
      why = "属于其他用户";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_uid == 0 && (st.st_mode & S_ISVTX))) {
      why = "允许组或其他用户写入";
    }
    if (why) {
      return Error::make("数据目录 " + given + " 可被其他用户替换（" + dir + " " + why +
                         "），已拒绝安装；请把数据目录放在只有 root 和服务用户能修改的位置");
    }
  }
  return {};
}

Error checkServiceTools() {
  if (!sys().lookPath("systemctl")) {
    return Error::make("当前系统没有 systemctl，暂不支持服务模式");
  }
  // Root runs the script directly, so only other users need sudo.
  if (!sys().lookPath("sudo") && sys().geteuid() != 0) {
    return Error::make("系统缺少 sudo，请使用 root 执行 service install");
  }
  return {};
}

Error installServiceUnit(const std::string& dataDir) {
  auto executable = sys().executablePath();
  if (!executable) return executable.error();
  const std::string self = pathAbs(*executable);

  auto account = installingAccount();
  if (!account) return account.error();

  // The service's working directory is "/": a relative data directory
  // would point somewhere else there.
  const std::string unit =
      serviceUnit(kGlobalCommand, account->user, account->home, pathAbs(dataDir));
  TempUnitFile unitFile;
  TRY(unitFile.create(unit));
  // unitFile outlives the script, so the copy has read the file before it is deleted.
  return runPrivilegedScript(installScript(self, kGlobalCommand, unitFile.path()));
}

Error uninstallServiceUnit() { return runPrivilegedScript(uninstallScript()); }

Error showServiceStatus() {
  auto systemctl = sys().lookPath("systemctl");
  if (!systemctl) return Error::make("当前系统没有 systemctl");
  // systemctl reports a stopped or missing unit with a non-zero status;
  // what it printed is the answer.
  (void)runInheriting({*systemctl, "status", kServiceUnitName, "--no-pager"});
  return {};
}

std::string serviceUnit(const std::string& startCommand, const std::string& user,
                        const std::string& home, const std::string& dataDir) {
  // The user goes in unquoted with specifiers doubled; the assignments and the command are each
  // quoted whole.
  return fill(kUnitTemplate,
              {escapeSpecifiers(user), quoteSystemdEnv("HOME", home),
               quoteSystemdEnv("TARVELNOST_HOME", dataDir), quoteSystemdValue(startCommand)});
}

std::string quoteSystemdValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // The text a"b%c is written as "a\"b%%c".
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      // A line break would end the unit line: systemd reads C escapes
      // inside quoted values instead.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Other control bytes except tab, and DEL, become hex escapes: byte 0x1b is written as
        // \x1b. Bytes from 0x80 up pass unchanged, so UTF-8 text stays as is.
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string quoteSystemdEnv(std::string_view key, std::string_view value) {
  std::string assignment(key);
  assignment += '=';
  assignment += value;
  // Key and value are quoted as one string, so HOME=/my home stays a single assignment.
  return quoteSystemdValue(assignment);
}

std::string installScript(const std::string& executable, const std::string& globalCommand,
                          const std::string& unitFile) {
  // Steps are joined with &&, so the first failing one stops the rest and gives the script its
  // status.
  std::string script = "install -d -m 755 " + pathDir(globalCommand) + " && ";
  // Installing from the global command itself: install refuses to copy a
  // file onto itself, and the copy is already in place.
  if (!sameFile(executable, globalCommand)) {
    script += "install -m 755 " + shellQuote(executable) + " " + shellQuote(globalCommand) + " && ";
  }
  const std::string unitName = kServiceUnitName;
  script += "cp " + shellQuote(unitFile) + " " + kServiceUnitDir + "/" + unitName +
            " && systemctl daemon-reload && systemctl enable " + unitName +
            " && systemctl restart " + unitName;
  return script;
}

std::string uninstallScript() {
  const std::string unitName = kServiceUnitName;
  // Steps are joined with ';', so removal goes on past a unit or command already gone; the status
  // is that of the final daemon-reload.
  return "systemctl disable --now " + unitName + " >/dev/null 2>&1 || true; rm -f " +
         kServiceUnitDir + "/" + unitName + "; rm -f " + shellQuote(kGlobalCommand) +
         "; systemctl daemon-reload";
}

Error runPrivilegedScript(const std::string& script) {
  std::vector<std::string> argv = {"sh", "-c", script};
  // sudo goes in front of sh, so the whole script runs privileged.
  if (sys().geteuid() != 0) argv.insert(argv.begin(), "sudo");
  if (Error err = runInheriting(argv)) return Error::wrap("系统服务操作失败", err);
  return {};
}

Result<int> parseUpdateHours(std::string_view text) {
  int hours = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, hours);
  // from_chars would take a leading minus; the digits-only test rejects "-5" and " 5" before the
  // range check.
  const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digitsOnly || ec != std::errc() || ptr != end || hours < kMinUpdateHours ||
      hours > kMaxUpdateHours) {
    return Error::make("更新间隔须为 " + std::to_string(kMinUpdateHours) + " 到 " +
                       std::to_string(kMaxUpdateHours) + " 之间的整数小时: " + quote(text));
  }
  return hours;
}

int defaultUpdateHours(int64_t providerHours) {
  // 0 or less means the provider gave none; values from 1 up to kMaxUpdateHours are used as given,
  // larger ones capped.
  if (providerHours <= 0) return kDefaultUpdateHours;
  if (providerHours > kMaxUpdateHours) return kMaxUpdateHours;
  return static_cast<int>(providerHours);
}

Error requireRunningSystemd(const std::string& runDir) {
  struct stat st;
  if (::stat(runDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Error::make("系统没有运行 systemd，无法安装自动更新定时器");
}

std::string updateServiceUnit(const std::string& command, const std::string& user,
                              const std::string& home, const std::string& dataDir) {
  return fill(kUpdateServiceTemplate,
              {escapeSpecifiers(user), quoteSystemdEnv("HOME", home),
               quoteSystemdEnv("TARVELNOST_HOME", dataDir), quoteSystemdValue(command)});
}

std::string updateTimerUnit(int hours) {
  // 6 gives OnUnitActiveSec=6h, the form readAutoUpdate parses back.
  return fill(kUpdateTimerTemplate, {std::to_string(hours)});
}

std::string autoUpdateInstallScript(const std::string& serviceFile, const std::string& timerFile) {
  const std::string dir = std::string(kServiceUnitDir) + "/";
  // enable --now starts the timer at once; OnBootSec and OnUnitActiveSec then schedule the
  // refreshes.
  return "cp " + shellQuote(serviceFile) + " " + dir + kUpdateServiceName + " && cp " +
         shellQuote(timerFile) + " " + dir + kUpdateTimerName +
         " && systemctl daemon-reload && systemctl enable --now " + kUpdateTimerName;
}

std::string autoUpdateRemoveScript() {
  const std::string dir = std::string(kServiceUnitDir) + "/";
  // Off is the same whether or not the timer was there: a disable that
  // finds nothing is no failure.
  return std::string("systemctl disable --now ") + kUpdateTimerName +
         " >/dev/null 2>&1 || true; rm -f " + dir + kUpdateTimerName + " " + dir +
         kUpdateServiceName + "; systemctl daemon-reload";
}

Result<std::string> updateCommand() {
  // Prefers the executable global command, so the unit names the installed copy rather than
  // wherever this run started from.
  if (::access(kGlobalCommand, X_OK) == 0) return std::string(kGlobalCommand);
  auto executable = sys().executablePath();
  if (!executable) return executable.error();
  return pathAbs(*executable);
}

Error installAutoUpdate(const std::string& dataDir, int hours) {
  auto account = installingAccount();
  if (!account) return account.error();
  auto command = updateCommand();
  if (!command) return command.error();
  // Both files live until the script returns; the timer file carries the .timer suffix.
  TempUnitFile service, timer;
  TRY(service.create(updateServiceUnit(*command, account->user, account->home, pathAbs(dataDir))));
  TRY(timer.create(updateTimerUnit(hours), ".timer"));
  return runPrivilegedScript(autoUpdateInstallScript(service.path(), timer.path()));
}

Error removeAutoUpdate() { return runPrivilegedScript(autoUpdateRemoveScript()); }

autoUpdateState readAutoUpdate(const std::string& unitDir) {
  autoUpdateState state;
  auto text = readFile(pathJoin(unitDir, kUpdateTimerName));
  // A missing or unreadable timer file means not installed; the state is returned untouched.
  if (!text) return state;
  state.installed = true;
  constexpr std::string_view kKey = "OnUnitActiveSec=";
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    std::string value = trimSpace(line);
    // Only lines OnUnitActiveSec=<n>h count; startsWith fails first on an empty line, so back() is
    // safe. An out-of-range count leaves hours unchanged, and a later valid line wins.
    if (!startsWith(value, kKey) || value.back() != 'h') continue;
    auto hours = parseUpdateHours(std::string_view(value).substr(kKey.size(), value.size() - kKey.size() - 1));
    if (hours) state.hours = *hours;
  }
  return state;
}

}  // namespace tarvelnost
