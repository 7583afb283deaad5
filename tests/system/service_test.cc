// `service`: installation and removal through recording shims (in a
// private mount namespace, so the real /usr/local/bin and
// /etc/systemd/system are out of reach), the refusals, the status and the
// foreground run of a stand-in core.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "system/service.h"
#include "tests/system/sandbox.h"

namespace tarvelnost::testing {
namespace {

// A minimal subscription: one socks5 node, one select group holding it, and a single MATCH rule.
// The program needs this much before `service install` or `service run` will go ahead.
constexpr char kSubscription[] =
    "proxies:\n"
    "  - {name: node-1, type: socks5, server: 127.0.0.1, port: 1080}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [node-1]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

// The exact stdout of every successful install in this file. It is the same for root, for nobody
// through sudo and for the awkward-path install, so none of them may print anything extra.
constexpr char kInstalledOut[] =
    "全局命令已安装: /usr/local/bin/tarvelnost-cli\n"
    "系统接管服务已安装并启动\n"
    "桌面系统代理已开启\n"
    "本地 Web UI: http://127.0.0.1:9090/ui\n";

// True for the name of a temporary unit file: tarvelnost-cli-<digits>.service.
bool isTempUnitName(const std::string& path) {
  // When there is no '/', rfind returns npos and npos + 1 wraps to 0, so the whole string is taken
  // as the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string prefix = "tarvelnost-cli-", suffix = ".service";
  // "tarvelnost-cli-" is 15 characters and ".service" is 8. A 23-character name would leave no
  // digits, so `<=` rejects it. rfind(prefix, 0) is a starts-with test.
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // For example, "tarvelnost-cli-4711.service" gives digits "4711" and so true, while
  // "tarvelnost-cli-47a.service" gives false.
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

// The install calls the shims should see, after sudo when not root.
std::vector<std::string> installCalls(const std::string& uid, const std::string& self,
                                      const std::string& unitFile, bool copySelf = true) {
  // Each line follows callLines' "uid tool args" form, in the order the install script runs its
  // commands.
  std::vector<std::string> calls = {uid + " install -d -m 755 /usr/local/bin"};
  // copySelf is false when the program already runs as /usr/local/bin/tarvelnost-cli. The
  // self-copy is then left out, giving five lines instead of six.
  if (copySelf) calls.push_back(uid + " install -m 755 " + self + " /usr/local/bin/tarvelnost-cli");
  calls.push_back(uid + " cp " + unitFile + " /etc/systemd/system/tarvelnost-cli.service");
  calls.push_back(uid + " systemctl daemon-reload");
  calls.push_back(uid + " systemctl enable tarvelnost-cli.service");
  calls.push_back(uid + " systemctl restart tarvelnost-cli.service");
  return calls;
}

// The Sandbox member is built from GetParam() during construction, before SetUp. A skipped test
// still creates its sandbox, but runs nothing in it.
class ServiceTest : public ::testing::TestWithParam<RunAs> {
 protected:
  void SetUp() override {
    if (!canIsolate()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
  Sandbox box{GetParam()};
};

TEST_P(ServiceTest, InstallRunsOneScriptAndLeavesNoTemporaryFile) {
  const bool root = GetParam() == RunAs::root;
  // Root needs no sudo; the unprivileged user goes through it.
  if (root) {
    box.shims({"systemctl", "install", "cp", "rm"});
  } else {
    box.shims({"sudo", "systemctl", "install", "cp", "rm"});
  }
  box.storeSubscription(kSubscription);
  RunResult r = box.cliIsolated({"service", root ? "install" : "安装"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kInstalledOut);

  std::vector<ShimCall> calls = box.calls();
  // Guards the index below: through sudo, cp is the fourth recorded call.
  ASSERT_GE(calls.size(), 3u);
  // As root the calls are install -d, install -m, cp. Through sudo the `sudo sh -c` call is
  // recorded first, which moves cp one place later.
  const ShimCall& cp = calls[root ? 2 : 3];
  ASSERT_EQ(cp.argv.size(), 3u);
  // argv is {"cp", temp file, destination}. The temp name is random, so the expected calls are
  // built from the recorded one.
  const std::string unitFile = cp.argv[1];
  EXPECT_TRUE(isTempUnitName(unitFile)) << unitFile;
  // rfind(x, 0) == 0 means "starts with": the unit file was made in the sandbox's TMPDIR.
  EXPECT_EQ(unitFile.rfind(box.tmp() + "/", 0), 0u) << unitFile;

  const std::string uid = std::to_string(box.uid());
  const std::string self = builtPath("tarvelnost-cli");
  std::vector<std::string> expected = installCalls(uid, self, unitFile);
  if (!root) {
    // Through sudo, the whole script is one argument to `sh -c`. The recorded line therefore
    // carries the exact installScript text, and the script's own commands follow it under the same
    // uid.
    expected.insert(expected.begin(),
                    uid + " sudo sh -c " + installScript(self, kGlobalCommand, unitFile));
  }
  EXPECT_EQ(callLines(calls), expected);

  const std::string user = root ? "root" : "nobody";
  // copiedFile is what the cp shim was given, so the temp file's contents must equal the unit
  // serviceUnit renders for this user, home and data directory.
  EXPECT_EQ(readText(box.copiedFile()), serviceUnit(kGlobalCommand, user, box.home(), box.data()));
  // The temporary unit file is gone once the install has succeeded.
  EXPECT_TRUE(box.tmpFiles().empty());
  // The runtime profile was written with TUN, and the desktop proxy is on.
  EXPECT_EQ(fileMode(box.data() + "/runtime-config.yaml"), 0600);
  // gsettingsGet returns GVariant text, hence the quotes in "'manual'".
  EXPECT_NE(readText(box.data() + "/runtime-config.yaml").find("tun:"), std::string::npos);
  EXPECT_EQ(box.gsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
}

TEST_P(ServiceTest, UninstallRunsItsScriptAndClearsTheDesktopProxy) {
  box.shims({"sudo", "systemctl", "rm"});
  for (const char* word : {"uninstall", "remove", "卸载"}) {
    // The proxy mode is set to manual as the sandbox's user before each word. A later "'none'"
    // then proves that this very run cleared it.
    ASSERT_EQ(
        box.runAs({"/usr/bin/gsettings", "set", "org.gnome.system.proxy", "mode", "manual"}).status,
        0);
    ASSERT_EQ(box.gsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
    ::unlink(box.shimLog().c_str());
    // The shim log was deleted just before, so calls() holds only this run's commands.
    RunResult r = box.cliIsolated({"service", word});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "系统接管服务已卸载\n");
    const std::string uid = std::to_string(box.uid());
    // Order matters: the service is stopped and disabled before its unit and binary are removed,
    // and daemon-reload comes last.
    std::vector<std::string> expected = {
        uid + " systemctl disable --now tarvelnost-cli.service",
        uid + " rm -f /etc/systemd/system/tarvelnost-cli.service",
        uid + " rm -f /usr/local/bin/tarvelnost-cli",
        uid + " systemctl daemon-reload",
    };
    // Only the unprivileged user goes through sudo. Root runs the same script directly, even
    // though a sudo shim is present.
    if (GetParam() == RunAs::nobody) {
      expected.insert(expected.begin(), uid + " sudo sh -c " + uninstallScript());
    }
    EXPECT_EQ(callLines(box.calls()), expected) << word;
    EXPECT_EQ(box.gsettingsGet("org.gnome.system.proxy", "mode"), "'none'");
  }
  // Without a desktop session the removal is just as quiet about it.
  RunResult r = box.cliIsolated({"service", "uninstall"}, {{"DISPLAY", std::nullopt}});
  // std::nullopt in Env removes DISPLAY from the run's environment rather than setting it empty.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "系统接管服务已卸载\n");
}

// RunAsName turns the parameters into the instance suffixes "root" and "nobody".
INSTANTIATE_TEST_SUITE_P(Users, ServiceTest, ::testing::Values(RunAs::root, RunAs::nobody),
                         RunAsName());

TEST(Service, AwkwardPathsCannotChangeTheScriptOrTheUnit) {
  if (!canIsolate()) GTEST_SKIP() << "needs root for a private mount namespace";
  // The home name holds a space, both quote kinds, a backslash, $HOME, systemd's %h specifier and
  // a newline. Any of these, passed through unescaped, would change the script or the unit.
  Sandbox box(RunAs::root, "h o'm\"e\\ $HOME %h\nline");
  box.shims({"systemctl", "install", "cp", "rm"});
  box.storeSubscription(kSubscription);
  // The program itself and TMPDIR in awkward folders too.
  const std::string exeDir = box.root() + "/it's $(id) `id` \"x\"";
  std::filesystem::create_directory(exeDir);
  const std::string self = exeDir + "/tarvelnost-cli";
  std::filesystem::copy_file(builtPath("tarvelnost-cli"), self);
  // The TMPDIR holds a quote, a semicolon and $x, so the temp unit path itself must survive the
  // `sh -c` script.
  const std::string tmp = box.tmp() + "/t m'p;$x";
  std::filesystem::create_directory(tmp);
  // A relative data directory: the unit must still name it absolutely.
  box.cwd = box.home();

  RunResult r = box.cliIsolated({"service", "install"},
                                {{"TMPDIR", tmp}, {"TARVELNOST_HOME", ".tarvelnost-cli"}}, self);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kInstalledOut);
  std::vector<ShimCall> calls = box.calls();
  // Six calls: root needs no sudo, and the program runs from outside /usr/local/bin, so it copies
  // itself.
  ASSERT_EQ(calls.size(), 6u);
  const std::string unitFile = calls[2].argv[1];
  EXPECT_EQ(unitFile.rfind(tmp + "/tarvelnost-cli-", 0), 0u) << unitFile;
  EXPECT_EQ(callLines(calls), installCalls("0", self, unitFile));
  const std::string unit = readText(box.copiedFile());
  EXPECT_EQ(unit, serviceUnit(kGlobalCommand, "root", box.home(), box.data()));
  // A worked escape from the code: `"` becomes `\"`, `\` becomes `\\`, `%h` becomes `%%h` and the
  // newline becomes `\n`. $HOME stays literal inside the double-quoted Environment value.
  EXPECT_NE(unit.find("Environment=\"TARVELNOST_HOME=" + box.root() +
                      "/h o'm\\\"e\\\\ $HOME %%h\\nline/.tarvelnost-cli\"\n"),
            std::string::npos)
      << unit;
  // Even under the awkward TMPDIR, no temporary file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(Service, ReinstallFromTheGlobalCommandLeavesItsOwnCopyOut) {
  if (!canIsolate()) GTEST_SKIP() << "needs root for a private mount namespace";
  Sandbox box;
  box.shims({"systemctl", "install", "cp", "rm"});
  box.storeSubscription(kSubscription);
  // Inside the isolated namespace, fakeLocalBin is what appears as /usr/local/bin, so this copy is
  // the installed global command.
  const std::string installed = box.fakeLocalBin() + "/tarvelnost-cli";
  std::filesystem::copy_file(builtPath("tarvelnost-cli"), installed);
  ::chmod(installed.c_str(), 0755);
  // The shim refuses a copy onto itself, as install(1) does.
  RunOptions shimOnly;
  // The install shim is run directly with only SHIM_LOG set, to prove it fails on source ==
  // destination. A self-copy would therefore have broken the reinstall.
  shimOnly.env = {{"SHIM_LOG", box.shimLog()}};
  RunResult refused =
      runProgram({box.bin() + "/install", "-m", "755", installed, installed}, shimOnly);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("are the same file"), std::string::npos);
  ::unlink(box.shimLog().c_str());

  // The program is started by its in-namespace path, so it sees itself as the global command.
  RunResult r = box.cliIsolated({"service", "install"}, {}, "/usr/local/bin/tarvelnost-cli");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kInstalledOut);
  std::vector<ShimCall> calls = box.calls();
  // Five calls, because the self-copy is skipped.
  ASSERT_EQ(calls.size(), 5u);
  // Without the self-copy, cp is the second call; `self` is unused when copySelf is false.
  EXPECT_EQ(callLines(calls), installCalls("0", "", calls[1].argv[1], false));
}

// Each refusal stops the installation before anything runs as root and
// before a temporary unit file exists.
TEST(Service, RefusalsInOrder) {
  if (!canIsolate()) GTEST_SKIP() << "needs root to run as nobody";
  // runtimeWritten records whether the runtime profile exists after the refusal. The missing-tool
  // and missing-subscription refusals come before it is written; the HOME and user-name refusals
  // come after.
  struct Case {
    const char* name;
    RunAs who;
    std::vector<const char*> shims;
    bool subscription;
    Env env;
    std::string err;
    bool runtimeWritten;
  } cases[] = {
      {"no systemctl",
       RunAs::root,
       {"sudo", "install", "cp", "rm"},
       true,
       {},
       "当前系统没有 systemctl，暂不支持服务模式",
       false},
      {"no sudo",
       RunAs::nobody,
       {"systemctl", "install", "cp", "rm"},
       true,
       {},
       "系统缺少 sudo，请使用 root 执行 service install",
       false},
      {"no subscription",
       RunAs::nobody,
       {"sudo", "systemctl"},
       false,
       {},
       "还没有订阅配置，请先执行 tarvelnost-cli login 或 tarvelnost-cli update",
       false},
      {"no HOME",
       RunAs::nobody,
       {"sudo", "systemctl"},
       true,
       {{"HOME", std::nullopt}, {"USER", "bad name"}},
       "$HOME is not defined",
       true},
      {"empty USER",
       RunAs::nobody,
       {"sudo", "systemctl"},
       true,
       {{"USER", ""}},
       "未读取到当前用户名",
       true},
      {"no USER",
       RunAs::root,
       {"systemctl"},
       true,
       {{"USER", std::nullopt}},
       "未读取到当前用户名",
       true},
      {"space",
       RunAs::nobody,
       {"sudo", "systemctl"},
       true,
       {{"USER", "ann smith"}},
       "当前用户名不适合自动写入 systemd 服务: ann smith",
       true},
  };
  // c is a non-const reference because the loop adds TARVELNOST_HOME and PATH to each case's env.
  // Every case gets a fresh sandbox.
  for (auto& c : cases) {
    Sandbox box(c.who);
    for (const char* shim : c.shims) box.shims({shim});
    if (c.subscription) {
      // Without HOME the program seals and opens with an empty home.
      bool noHome = c.env.count("HOME") > 0;
      // An empty string seals under the key the program derives when HOME is unset; std::nullopt
      // uses the sandbox's home.
      box.storeSubscription(kSubscription, noHome ? std::optional<std::string>("") : std::nullopt);
    }
    // With HOME removed, the data directory would not be found, so TARVELNOST_HOME names it
    // explicitly.
    if (c.env.count("HOME")) c.env["TARVELNOST_HOME"] = box.data();
    // Only the shims: the machine's own systemctl or sudo must not be found.
    c.env["PATH"] = box.bin();
    RunResult r = box.cliIsolated({"service", "install"}, c.env);
    // Every refusal exits 1 with nothing on stdout, records no shim call and leaves no temp file.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "错误: " + c.err + "\n") << c.name;
    EXPECT_TRUE(box.calls().empty()) << c.name;
    EXPECT_TRUE(box.tmpFiles().empty()) << c.name;
    // fileMode gives -1 for a missing file, so `>= 0` means the runtime profile was written.
    EXPECT_EQ(fileMode(box.data() + "/runtime-config.yaml") >= 0, c.runtimeWritten) << c.name;
  }
  // Every refused character of a user name.
  for (const char* user : {"tab\tx", "cr\rx", "lf\nx", "dq\"x", "sq'x", "bs\\x"}) {
    Sandbox box(RunAs::nobody);
    box.shims({"sudo", "systemctl"});
    box.storeSubscription(kSubscription);
    RunResult r = box.cliIsolated({"service", "install"}, {{"USER", user}, {"PATH", box.bin()}});
    EXPECT_EQ(r.err, std::string("错误: 当前用户名不适合自动写入 systemd 服务: ") + user + "\n");
    EXPECT_TRUE(box.calls().empty()) << user;
  }
}

TEST(Service, RootUnitOverAnotherUsersDataIsRefused) {
  if (!canIsolate()) GTEST_SKIP() << "needs root for a private mount namespace";
  // As after `sudo -E`: USER is root, the data directory the user's.
  Sandbox box(RunAs::root);
  box.shims({"systemctl", "install", "cp", "rm"});
  box.storeSubscription(kSubscription);
  // The data directory now belongs to uid 65534 while USER says root, so a root service would run
  // over someone else's data.
  ASSERT_EQ(::chown(box.data().c_str(), 65534, 65534), 0);
  RunResult r = box.cliIsolated({"service", "install"}, {{"USER", "root"}, {"PATH", box.bin()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 服务将以 root 身份运行，但数据目录 " + box.data() +
                       " 属于其他用户，已拒绝安装；请以该用户身份执行 tarvelnost-cli service install\n");
  EXPECT_TRUE(box.calls().empty());
  // -1: the refusal came before the runtime profile was written.
  EXPECT_EQ(fileMode(box.data() + "/runtime-config.yaml"), -1);
}

// The data directory and every directory above it may be changed only by
// root and the unit's user: anyone else could swap in their own core for
// the service to run. A root-owned sticky directory (/tmp) is safe.
TEST(Service, DataDirectoryOthersCouldReplaceIsRefused) {
  if (!canIsolate()) GTEST_SKIP() << "needs root to own files as another user";
  struct Case {
    const char* what;
    RunAs who;
    bool onData;  // the change is on the data directory, else on the one above
    uid_t owner;  // -1: unchanged
    mode_t mode;  // 0: unchanged
    const char* why;  // nullptr: installed
  };
  // `other` is a uid distinct from root and from the sandbox's user. A uid_t of -1 in chown leaves
  // that id unchanged.
  const uid_t other = 4242, unchanged = static_cast<uid_t>(-1);
  const Case cases[] = {
      {"root's data in another user's directory", RunAs::root, false, 65534, 0, "属于其他用户"},
      {"root's data in a world-writable directory", RunAs::root, false, unchanged, 0777,
       "允许组或其他用户写入"},
      {"a group-writable data directory", RunAs::root, true, unchanged, 0770, "允许组或其他用户写入"},
      {"nobody's data in a third user's directory", RunAs::nobody, false, other, 0, "属于其他用户"},
      {"root's data in a root-owned sticky directory", RunAs::root, false, unchanged, 01777, nullptr},
      {"nobody's data in its own home", RunAs::nobody, false, unchanged, 0, nullptr},
  };
  // SCOPED_TRACE labels every failure in this iteration with the case text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(c.who);
    box.shims({"sudo", "systemctl", "install", "cp", "rm"});
    box.storeSubscription(kSubscription);
    // data() is home() + "/.tarvelnost-cli", so home() is the directory directly above the data
    // directory.
    const std::string changed = c.onData ? box.data() : box.home();
    if (c.owner != unchanged) {
      // Only the owner changes; the group argument of -1 keeps the group.
      ASSERT_EQ(::chown(changed.c_str(), c.owner, unchanged), 0);
    }
    if (c.mode != 0) {
      ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
    }
    RunResult r = box.cliIsolated({"service", "install"});
    // A null `why` means the install must succeed; `continue` skips the refusal checks.
    if (!c.why) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    // The message names the data directory, the offending directory and the reason text from the
    // case.
    EXPECT_EQ(r.err, "错误: 数据目录 " + box.data() + " 可被其他用户替换（" + changed + " " + c.why +
                         "），已拒绝安装；请把数据目录放在只有 root 和服务用户能修改的位置\n");
    EXPECT_TRUE(box.calls().empty());
    EXPECT_EQ(fileMode(box.data() + "/runtime-config.yaml"), -1);
  }
}

TEST(Service, FailedStepsLeaveNoTemporaryFile) {
  if (!canIsolate()) GTEST_SKIP() << "needs root for a private mount namespace";
  Sandbox box;
  box.shims({"systemctl", "install", "cp", "rm"});
  box.storeSubscription(kSubscription);
  // SHIM_SYSTEMCTL_STATUS=1 makes every systemctl shim call fail.
  RunResult r = box.cliIsolated({"service", "install"}, {{"SHIM_SYSTEMCTL_STATUS", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误: 系统服务操作失败: exit status 1\n");
  // The chain stopped at its first failing command.
  std::vector<std::string> lines = callLines(box.calls());
  // The calls are install -d, install -m, cp, then the failing daemon-reload. The chain stops
  // there, and the temp file is still removed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "0 systemctl daemon-reload");
  EXPECT_TRUE(box.tmpFiles().empty());

  // The temporary file cannot be created: nothing runs.
  ::unlink(box.shimLog().c_str());
  // A TMPDIR that does not exist: creating the temp unit file fails before any command runs.
  RunResult noTmp = box.cliIsolated({"service", "install"}, {{"TMPDIR", box.tmp() + "/absent"}});
  EXPECT_EQ(noTmp.status, 1);
  // The error begins with the open of the temp path, whose random digits sit between the two
  // checked parts.
  EXPECT_EQ(noTmp.err.rfind("错误: open " + box.tmp() + "/absent/tarvelnost-cli-", 0), 0u)
      << noTmp.err;
  EXPECT_NE(noTmp.err.find(".service: No such file or directory"), std::string::npos);
  EXPECT_TRUE(box.calls().empty());
}

TEST(Service, NoSudoForUninstallIsTheScriptFailure) {
  if (!canIsolate()) GTEST_SKIP() << "needs root to run as nobody";
  Sandbox box(RunAs::nobody);
  box.shims({"systemctl", "rm"});
  // Install refuses early when sudo is missing, but uninstall does not check. Its `sudo sh -c`
  // simply fails to start, and no shim is reached.
  RunResult r = box.cliIsolated({"service", "uninstall"}, {{"PATH", box.bin()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("错误: 系统服务操作失败: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("sudo"), std::string::npos) << r.err;
  EXPECT_TRUE(box.calls().empty());
}

// `status` needs no isolation: it only asks systemctl, runs as root in a default sandbox, and
// succeeds whatever systemctl's exit code is.
TEST(Service, StatusSucceedsWhateverSystemctlSays) {
  Sandbox box;
  box.shims({"systemctl"});
  for (const char* code : {"0", "3", "4"}) {
    ::unlink(box.shimLog().c_str());
    RunResult r = box.cli({"service"}, {{"SHIM_SYSTEMCTL_STATUS", code}});
    EXPECT_EQ(r.status, 0) << code << r.err;
    EXPECT_EQ(r.out, "* tarvelnost-cli.service - shim status\n");
    EXPECT_EQ(callLines(box.calls()),
              std::vector<std::string>{"0 systemctl status tarvelnost-cli.service --no-pager"});
  }
  // The word is trimmed and matched without regard to case.
  EXPECT_EQ(box.cli({"service", " Status "}).status, 0);
  // A PATH holding only the record folder has no systemctl, so status fails.
  RunResult none = box.cli({"service", "status"}, {{"PATH", box.root() + "/rec"}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "错误: 当前系统没有 systemctl\n");
  RunResult bad = box.cli({"service", "start"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "错误: 用法: tarvelnost-cli service [install|status|uninstall]\n");
}

class ServiceRunTest : public ::testing::Test {
 protected:
  ServiceRunTest() {
    // A free port for the controller address. The config turns system_tun off, to show that
    // `service run` uses TUN anyway.
    controller = "127.0.0.1:" + std::to_string(freePort());
    box.writeConfig(R"({"controller": ")" + controller +
                    R"(", "secret": "s3cret", "system_tun": false})");
    core = box.executable("core",
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >\"$0.args\"\n"
                          "echo core says hi\n"
                          "echo core complains >&2\n"
                          "exit \"${CORE_STATUS:-0}\"\n");
    box.env["TARVELNOST_CORE"] = core;
  }
  Sandbox box;
  std::string controller, core;
};

TEST_F(ServiceRunTest, RunsTheCoreInTheForegroundWithTun) {
  box.storeSubscription(kSubscription);
  // "RUN" is accepted in upper case.
  RunResult ok = box.cli({"service", "RUN"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  // The secret stays in the owner-only runtime profile, off the command line.
  const std::string runtime = box.data() + "/runtime-config.yaml";
  // The trailing "\037\037" is an empty value after -secret: the real secret "s3cret" never
  // appears in argv.
  EXPECT_EQ(readText(core + ".args"), "-d\037" + box.data() + "\037-f\037" + runtime +
                                          "\037-ext-ctl\037" + controller + "\037-secret\037\037");
  // Both of the core's streams go to core.log.
  EXPECT_EQ(readText(box.data() + "/core.log"), "core says hi\ncore complains\n");
  EXPECT_EQ(fileMode(box.data() + "/core.log"), 0600);
  // TUN whatever the stored switch says; no process id recorded.
  EXPECT_NE(readText(runtime).find("tun:"), std::string::npos);
  EXPECT_EQ(box.loadStoredConfig().CorePID, 0);

  // A failing core turns its exit status into the error. The log gains a second copy of the
  // output, so core.log is appended to, not truncated.
  RunResult failed = box.cli({"service", "run"}, {{"CORE_STATUS", "3"}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "错误: exit status 3\n");
  EXPECT_EQ(readText(box.data() + "/core.log"),
            "core says hi\ncore complains\ncore says hi\ncore complains\n");
}

TEST_F(ServiceRunTest, TheCoreRunsWithoutTheWriterLock) {
  box.storeSubscription(kSubscription);
  // The core tries the data directory's lock: another command could take it.
  std::string probe = box.executable("probe-core",
                                     "#!/bin/sh\n"
                                     "if flock -n \"$LOCK\" true; then echo free; else echo held; fi >\"$0.lock\"\n");
  const std::string lock = box.data() + "/.tarvelnost-cli.lock";
  RunResult r = box.cli({"service", "run"}, {{"TARVELNOST_CORE", probe}, {"LOCK", lock}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(probe + ".lock"), "free\n");
  // The lock file exists with mode 0600, which shows it was taken during preparation and then let
  // go.
  EXPECT_EQ(fileMode(lock), 0600) << "the lock was taken while preparing";
}

TEST_F(ServiceRunTest, NeedsAStoredSubscription) {
  // Without a stored subscription, the core is never started, so no args file appears.
  RunResult r = box.cli({"service", "run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 还没有订阅配置\n");
  EXPECT_FALSE(std::filesystem::exists(core + ".args"));
}

}  // namespace
}  // namespace tarvelnost::testing
