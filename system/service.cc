#include "system/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/fd.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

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
  return user.find_first_of(" \t\r\n\"'\\") != std::string_view::npos;
}

// systemd expands specifiers in User= too: "%" must be doubled to stay a
// literal part of the name.
std::string escapeSpecifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The unit text waits in a private temporary file (created exclusively,
// 0600) until the privileged script copies it into place; the file goes on
// every way out.
class TempUnitFile {
 public:
  ~TempUnitFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // Creates the file in TMPDIR (else /tmp) and writes `text` into it.
  Error create(const std::string& text) {
    std::string dir = envOr("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    dir = pathAbs(dir);
    UniqueFd fd;
    std::string path;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      uint32_t random = 0;
      if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        random = static_cast<uint32_t>(sys().now() * 2654435761u + attempt);
      }
      path = pathJoin(dir, "tarvelnost-cli-" + std::to_string(random) + ".service");
      fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd || errno != EEXIST) break;
    }
    if (!fd) return Error::fromErrno(errno, "open " + path);
    path_ = path;
    if (int err = writeAll(fd.get(), text)) return Error::fromErrno(err, "write " + path);
    if (::close(fd.release()) != 0) return Error::fromErrno(errno, "close " + path);
    return {};
  }

 private:
  std::string path_;
};

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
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
    selfAndParents(real, dirs);
    std::free(real);
  }
  for (const std::string& dir : dirs) {
    struct stat st;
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
  if (!sys().lookPath("sudo") && sys().geteuid() != 0) {
    return Error::make("系统缺少 sudo，请使用 root 执行 service install");
  }
  return {};
}

Error installServiceUnit(const std::string& dataDir) {
  auto executable = sys().executablePath();
  if (!executable) return executable.error();
  const std::string self = pathAbs(*executable);

  const std::string user = envOr("USER");
  const std::string home = envOr("HOME");
  if (home.empty()) return Error::make("$HOME is not defined");
  if (user.empty()) return Error::make("未读取到当前用户名");
  if (unsafeUserName(user)) {
    return Error::make("当前用户名不适合自动写入 systemd 服务: " + user);
  }

  // The service's working directory is "/": a relative data directory
  // would point somewhere else there.
  const std::string unit = serviceUnit(kGlobalCommand, user, home, pathAbs(dataDir));
  TempUnitFile unitFile;
  TRY(unitFile.create(unit));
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
  return fill(kUnitTemplate,
              {escapeSpecifiers(user), quoteSystemdEnv("HOME", home),
               quoteSystemdEnv("TARVELNOST_HOME", dataDir), quoteSystemdValue(startCommand)});
}

std::string quoteSystemdValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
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
  return quoteSystemdValue(assignment);
}

std::string installScript(const std::string& executable, const std::string& globalCommand,
                          const std::string& unitFile) {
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
  return "systemctl disable --now " + unitName + " >/dev/null 2>&1 || true; rm -f " +
         kServiceUnitDir + "/" + unitName + "; rm -f " + shellQuote(kGlobalCommand) +
         "; systemctl daemon-reload";
}

Error runPrivilegedScript(const std::string& script) {
  std::vector<std::string> argv = {"sh", "-c", script};
  if (sys().geteuid() != 0) argv.insert(argv.begin(), "sudo");
  if (Error err = runInheriting(argv)) return Error::wrap("系统服务操作失败", err);
  return {};
}

}  // namespace tarvelnost
