#include "tests/system/sandbox.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "util/fs.h"
#include "util/system.h"

namespace tarvelnost::testing {
namespace {

namespace fs = std::filesystem;

// Falls back to 65534 when the passwd database has no "nobody" entry.
uid_t nobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// An existing directory is accepted, so repeated setup does not throw; the chmod then restores
// bits the umask stripped, e.g. 01777 under umask 022 would otherwise end up 01755.
void makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::runtime_error("mkdir " + path);
  }
  ::chmod(path.c_str(), mode);  // past the umask
}

// The real system with HOME replaced, so the sealed files use the key of
// the sandbox's user.
class HomeSystem : public RealSystem {
 public:
  // Only HOME is overridden; every other variable comes from the real environment.
  explicit HomeSystem(std::string home) : home_(std::move(home)) {}
  std::optional<std::string> getenv(const std::string& name) override {
    if (name == "HOME") return home_;
    return RealSystem::getenv(name);
  }

 private:
  std::string home_;
};

// Empty fields are kept because the loop also splits at i == size: "a\036" gives {"a", ""}, and
// empty text gives one empty string.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

bool canIsolate() {
  // Computed once per process: it needs effective root, and both `unshare --mount` and `setpriv`
  // to nobody must succeed.
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    RunResult r = runProgram({"/usr/bin/unshare", "--mount", "/bin/true"});
    RunResult s = runProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                              "--clear-groups", "--", "/bin/true"});
    return r.status == 0 && s.status == 0;
  }();
  return ok;
}

// Each call becomes "uid word word ...", e.g. "0 systemctl daemon-reload".
std::vector<std::string> callLines(const std::vector<ShimCall>& calls) {
  std::vector<std::string> lines;
  for (const ShimCall& c : calls) {
    std::string line = std::to_string(c.uid);
    for (const std::string& word : c.argv) line += " " + word;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> autoUpdateRemovalCalls(const std::string& uid) {
  return {uid + " systemctl disable --now tarvelnost-cli-update.timer",
          uid + " rm -f /etc/systemd/system/tarvelnost-cli-update.timer "
                "/etc/systemd/system/tarvelnost-cli-update.service",
          uid + " systemctl daemon-reload"};
}

// The temporary root is opened to 0755 so a nobody process can traverse it to the home beneath.
Sandbox::Sandbox(RunAs who, const std::string& homeName) : who_(who) {
  ::chmod(dir_.path().c_str(), 0755);
  home_ = dir_.path() + "/" + homeName;
  makeDir(home_, 0755);
  own(home_);
  makeDir(tmp(), 01777);
  makeDir(bin(), 0755);
  makeDir(dir_.path() + "/rec", 0777);
  makeDir(fakeLocalBin(), 0755);
  makeDir(fakeUnitDir(), 0755);
  // DISPLAY=":99" makes a desktop session appear present by default; the keyfile backend with
  // XDG_CONFIG_HOME keeps gsettings' store inside the home; the desktop, bus and program variables
  // are listed with nullopt.
  env = {
      {"PATH", bin() + ":/usr/bin:/bin"},
      {"HOME", home_},
      {"USER", who == RunAs::root ? "root" : "nobody"},
      {"TMPDIR", tmp()},
      {"SHIM_LOG", shimLog()},
      {"GSETTINGS_BACKEND", "keyfile"},
      {"XDG_CONFIG_HOME", home_ + "/.config"},
      {"DISPLAY", ":99"},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"XDG_RUNTIME_DIR", std::nullopt},
      {"TARVELNOST_HOME", std::nullopt},
      {"TARVELNOST_API", std::nullopt},
      {"TARVELNOST_CORE", std::nullopt},
      {"LOGNAME", std::nullopt},
  };
}

uid_t Sandbox::uid() const { return who_ == RunAs::root ? 0 : nobodyUid(); }

void Sandbox::shims(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    fs::create_symlink(sourcePath("tests/shims/shim.sh"), bin() + "/" + name);
  }
}

std::vector<ShimCall> Sandbox::calls() const {
  std::vector<ShimCall> calls;
  std::string text = readText(shimLog());
  // Records are separated by \036 and fields by \037; field 0 is the uid, the rest is argv. The
  // empty piece after a trailing separator is skipped.
  for (const std::string& record : split(text, '\036')) {
    if (record.empty()) continue;
    std::vector<std::string> fields = split(record, '\037');
    ShimCall call;
    call.uid = static_cast<uid_t>(std::stoul(fields[0]));
    call.argv.assign(fields.begin() + 1, fields.end());
    calls.push_back(call);
  }
  return calls;
}

void Sandbox::storeSubscription(const std::string& yaml,
                                const std::optional<std::string>& sealHome) {
  makeDir(data(), 0700);
  // The subscription is sealed with the key that belongs to `sealHome` when given, else to the
  // sandbox home; the ScopedSystem swap lasts only for this call.
  HomeSystem seam(sealHome.value_or(home_));
  ScopedSystem scoped(seam);
  Error err = writeEncryptedFile(data() + "/profile.yaml.enc", yaml, "profile");
  if (err) throw std::runtime_error(err.text());
  own(data());
}

void Sandbox::writeConfig(const std::string& json) {
  makeDir(data(), 0700);
  writeText(data() + "/config.json", json, 0600);
  own(data());
}

config Sandbox::loadStoredConfig() const {
  HomeSystem seam(home_);
  ScopedSystem scoped(seam);
  auto loaded = loadConfig(data() + "/config.json");
  if (!loaded) throw std::runtime_error(loaded.error().text());
  return *loaded;
}

std::string Sandbox::executable(const std::string& name, const std::string& text) {
  std::string path = dir_.path() + "/" + name;
  writeText(path, text, 0755);
  return path;
}

// lchown changes links themselves rather than their targets, and gid -1 leaves the group as it is;
// directories are walked recursively, and iteration errors end the walk quietly.
void Sandbox::own(const std::string& path) const {
  if (who_ == RunAs::root) return;
  uid_t uid = nobodyUid();
  (void)!::lchown(path.c_str(), uid, static_cast<gid_t>(-1));
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return;
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    (void)!::lchown(it->path().c_str(), uid, static_cast<gid_t>(-1));
  }
}

RunResult Sandbox::runAs(std::vector<std::string> argv, const Env& extra,
                         const std::string& input) const {
  // For nobody, setpriv drops uid, gid and supplementary groups before the program starts.
  if (who_ == RunAs::nobody) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  }
  RunOptions options;
  options.env = env;
  // A name in `extra` replaces the base entry of the same name.
  for (const auto& [name, value] : extra) options.env[name] = value;
  options.input = input;
  options.cwd = cwd;
  return runProgram(argv, options);
}

RunResult Sandbox::cli(const std::vector<std::string>& args, const Env& extra,
                       const std::string& input) const {
  std::vector<std::string> argv = {builtPath("tarvelnost-cli")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runAs(argv, extra, input);
}

RunResult Sandbox::cliIsolated(const std::vector<std::string>& args, const Env& extra,
                               const std::string& program, const std::string& input) const {
  std::vector<std::string> argv = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "/bin/mount --bind \"$1\" /usr/local/bin && "
      "/bin/mount --bind \"$2\" /etc/systemd/system && shift 2 && exec \"$@\"",
      "sh",
      fakeLocalBin(),
      fakeUnitDir()};
  if (who_ == RunAs::nobody) {
    argv.insert(argv.end(),
                {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  }
  argv.push_back(program.empty() ? builtPath("tarvelnost-cli") : program);
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = env;
  for (const auto& [name, value] : extra) options.env[name] = value;
  options.cwd = cwd;
  options.input = input;
  return runProgram(argv, options);
}

// Trailing newlines are stripped; stderr and the exit status are ignored.
std::string Sandbox::gsettingsGet(const std::string& schema, const std::string& key) const {
  RunOptions options;
  options.env = env;
  RunResult r = runProgram({"/usr/bin/gsettings", "get", schema, key}, options);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Only the file names are returned, in whatever order directory_iterator yields them.
std::vector<std::string> Sandbox::tmpFiles() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace tarvelnost::testing
