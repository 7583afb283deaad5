// `tun`: the stored switch, the readiness test and the grant, with the real
// setcap/getcap as root and recording shims for an unprivileged user.
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "system/tun.h"
#include "tests/system/sandbox.h"
#include "util/fs.h"
#include "util/system.h"

namespace tarvelnost::testing {
namespace {

using Args = std::vector<std::string>;

// The readiness line status prints when the core lacks the TUN capabilities.
constexpr char kNotGranted[] = "TUN 权限: 未授权，请执行 tarvelnost-cli tun install\n";

// Builds status's three lines: the switch state, the core path and the readiness line.
std::string statusText(bool on, const std::string& core, bool ready) {
  return std::string(on ? "系统流量接管: 已开启\n" : "系统流量接管: 未开启\n") +
         "核心路径: " + core + "\n" + (ready ? "TUN 权限: 已就绪\n" : kNotGranted);
}

// The core is a copy of /bin/true with mode 0755, a real executable file that setcap can mark.
// TARVELNOST_CORE points the program at it.
class TunTest : public ::testing::Test {
 protected:
  // `who` defaults to root; UnprivilegedTunTest passes RunAs::nobody.
  explicit TunTest(RunAs who = RunAs::root) : box(who) {
    core = box.root() + "/mihomo";
    testing::writeText(core, readText("/bin/true"), 0755);
    box.env["TARVELNOST_CORE"] = core;
  }
  Sandbox box;
  std::string core;
};

// As root the core counts as ready without asking getcap. Blank, upper-case and trailing words all
// still mean status.
TEST_F(TunTest, StatusWordsAsRootNeedNoGetcap) {
  box.shims({"getcap"});
  for (const Args& args :
       {Args{"tun"}, Args{"tun", "status"}, Args{"tun", "   "}, Args{"tun", "STATUS", "extra"}}) {
    RunResult r = box.cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, statusText(false, core, true));
  }
  EXPECT_TRUE(box.calls().empty());
}

// Each word is trimmed and matched without case. The switch is stored as an explicit true or
// false, and a later status shows it.
TEST_F(TunTest, SwitchWordsStoreAnExplicitValue) {
  struct Case {
    const char* word;
    bool on;
  } cases[] = {{" ON ", true},     {"关闭", false}, {"enable", true},
               {"disable", false}, {"开启", true},  {"off", false}};
  for (const auto& c : cases) {
    RunResult r = box.cli({"tun", c.word});
    ASSERT_EQ(r.status, 0) << c.word << r.err;
    EXPECT_EQ(r.out, std::string(c.on ? "系统流量接管已开启" : "系统流量接管已关闭") +
                         "。若核心正在运行，请执行 tarvelnost-cli restart 生效。\n");
    config cfg = box.loadStoredConfig();
    ASSERT_TRUE(cfg.SystemTun.has_value()) << c.word;
    EXPECT_EQ(*cfg.SystemTun, c.on);
    EXPECT_EQ(box.cli({"tun"}).out, statusText(c.on, core, true)) << c.word;
  }
}

TEST_F(TunTest, UnknownWordFailsAndLeavesTheConfiguration) {
  // Changes to config.json are caught by comparing its exact bytes before and after the run.
  box.writeConfig(R"({"system_tun": true})");
  const std::string before = readText(box.data() + "/config.json");
  RunResult r = box.cli({"tun", "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误: 用法: tarvelnost-cli tun [on|off|status|install]\n");
  EXPECT_EQ(readText(box.data() + "/config.json"), before);
}

// Both status and grant check the core first and report the same error.
TEST_F(TunTest, MissingCoreIsReportedByStatusAndGrant) {
  box.env["TARVELNOST_CORE"] = box.root() + "/no-such-core";
  for (const char* word : {"status", "install"}) {
    RunResult r = box.cli({"tun", word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误: 指定的核心不可用: " + box.root() + "/no-such-core\n");
  }
}

// The grant uses setcap from outside the search path. Root skips the retest, so the getcap shim
// must stay silent. The real getcap then confirms both capabilities.
TEST_F(TunTest, RootGrantsWithTheRealSetcapFoundOutsideTheSearchPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  box.shims({"getcap"});  // must not be asked: root skips the re-test
  for (const char* word : {"install", "授权", "auth"}) {
    RunResult r = box.cli({"tun", word});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "TUN 权限已就绪\n");
  }
  EXPECT_TRUE(box.calls().empty());
  RunResult caps = runProgram({"/usr/sbin/getcap", core});
  EXPECT_NE(caps.out.find("cap_net_admin"), std::string::npos) << caps.out;
  EXPECT_NE(caps.out.find("cap_net_bind_service"), std::string::npos) << caps.out;
}

// SetUp runs after the constructor, so the nobody sandbox is created even when the test is
// skipped.
class UnprivilegedTunTest : public TunTest {
 protected:
  UnprivilegedTunTest() : TunTest(RunAs::nobody) {}
  void SetUp() override {
    if (!canIsolate()) GTEST_SKIP() << "needs root to run as nobody";
  }
};

// As nobody, status asks the real getcap. The core shows as ready only after the test, as root,
// has set the capabilities.
TEST_F(UnprivilegedTunTest, StatusReadsTheRealCapabilitiesOutsideTheSearchPath) {
  EXPECT_EQ(box.cli({"tun"}).out, statusText(false, core, false));
  ASSERT_EQ(runProgram({"/usr/sbin/setcap", tun::kCapabilityText, core}).status, 0);
  RunResult r = box.cli({"tun"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, statusText(false, core, true));
}

TEST_F(UnprivilegedTunTest, GrantWithoutSudoRunsNothing) {
  box.shims({"setcap", "getcap"});
  // A PATH of only shims, with no sudo among them: the grant refuses before any call.
  RunResult r = box.cli({"tun", "install"}, {{"PATH", box.bin()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 系统缺少 sudo，请使用 root 执行 tarvelnost-cli tun install\n");
  EXPECT_TRUE(box.calls().empty());
}

// setcap as sudo is given it: the system's own copy, else the bare name.
std::string systemSetcap() {
  for (const char* path : {"/usr/sbin/setcap", "/sbin/setcap"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "setcap";
}

TEST_F(UnprivilegedTunTest, GrantThroughSudoThenRetest) {
  box.shims({"sudo", "setcap", "getcap"});
  const std::string setcap = systemSetcap();
  const std::string uid = std::to_string(box.uid());
  struct Case {
    std::string getcapOutput;
    std::string sudoStatus;
    int status;
    std::string out, err;
    // calls is how many of the three expected lines each case records. A failing sudo stops the
    // grant after the first one.
    size_t calls;
  } cases[] = {
      {core + " cap_net_bind_service,cap_net_admin=ep\n", "0", 0, "TUN 权限已就绪\n", "", 3},
      // Only one of the two capabilities: not ready.
      {core + " cap_net_admin=ep\n", "0", 1, "",
       "错误: 授权命令已执行，但未检测到 cap_net_admin，请检查文件系统是否支持 setcap\n", 3},
      {"", "1", 1, "", "错误: TUN 授权失败: exit status 1\n", 1},
  };
  for (const auto& c : cases) {
    ::unlink(box.shimLog().c_str());
    RunResult r = box.cli({"tun", "install"}, {{"SHIM_GETCAP_OUTPUT", c.getcapOutput},
                                               {"SHIM_SUDO_STATUS", c.sudoStatus}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The sudo shim records itself, then its setcap, recorded by bare name, then the getcap
    // retest.
    std::vector<std::string> expected = {
        uid + " sudo " + setcap + " cap_net_admin,cap_net_bind_service+ep " + core,
        uid + " setcap cap_net_admin,cap_net_bind_service+ep " + core,
        uid + " getcap " + core,
    };
    // resize cuts `expected` down to the calls this case made.
    expected.resize(c.calls);
    EXPECT_EQ(callLines(box.calls()), expected);
  }
  // A getcap listing only cap_net_admin leaves status at "not granted".
  RunResult status = box.cli({"tun"}, {{"SHIM_GETCAP_OUTPUT", core + " cap_net_admin=ep\n"}});
  EXPECT_EQ(status.out, statusText(false, core, false));
}

// The tool lookups, steered in-process: tools hidden wherever they are.
class HiddenToolsSystem : public RealSystem {
 public:
  // A non-root euid by default, so the grant and readiness take the unprivileged path.
  uid_t euid = 1000;
  std::set<std::string> hidden;
  std::vector<std::vector<std::string>> ran;

  uid_t geteuid() override { return euid; }
  // Only the base name is compared, so hiding "setcap" also hides "/usr/sbin/setcap".
  std::optional<std::string> lookPath(const std::string& name) override {
    std::string base = name.substr(name.rfind('/') + 1);
    if (hidden.count(base)) return std::nullopt;
    return RealSystem::lookPath(name);
  }
  Result<ChildResult> run(const std::vector<std::string>& argv,
                          const ChildOptions& options) override {
    // Every argv is recorded before the real run, so an empty `ran` proves nothing was started.
    ran.push_back(argv);
    return RealSystem::run(argv, options);
  }
};

class TunSeamTest : public ::testing::Test {
 protected:
  TunSeamTest() {
    core = dir.file("mihomo");
    writeText(core, "", 0755);
  }
  TempDir dir;
  std::string core;
  HiddenToolsSystem seam;
  // scoped is declared after seam, so seam is built before it and destroyed after it.
  ScopedSystem scoped{seam};
};

TEST_F(TunSeamTest, MissingSetcapIsReportedBeforeMissingSudo) {
  // With both tools hidden, the missing setcap is reported and nothing runs.
  seam.hidden = {"setcap", "sudo"};
  Error err = installTunPermission(core);
  EXPECT_EQ(err.text(),
            "系统缺少 setcap，请先安装 libcap2-bin，例如: sudo apt install libcap2-bin");
  EXPECT_TRUE(seam.ran.empty());
}

// A setcap earlier on the user's search path is never what sudo runs.
TEST_F(TunSeamTest, SudoRunsTheSystemsSetcap) {
  class Recording : public HiddenToolsSystem {
   public:
    // Records argv and returns an empty ChildResult without executing anything.
    Result<ChildResult> run(const std::vector<std::string>& argv, const ChildOptions&) override {
      ran.push_back(argv);
      return ChildResult{};
    }
  } recording;
  ScopedSystem scope(recording);
  TempDir userBin;
  writeText(userBin.file("setcap"), "#!/bin/sh\n", 0755);
  writeText(userBin.file("sudo"), "#!/bin/sh\n", 0755);
  // PATH is put back after the call, so the rest of the process keeps its search path.
  std::string savedPath = envOr("PATH");
  ::setenv("PATH", (userBin.path() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  (void)installTunPermission(core);
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_FALSE(recording.ran.empty());
  // The first command is sudo with the system's setcap path, the capability text and the core, not
  // the user's setcap.
  EXPECT_EQ(recording.ran[0],
            (std::vector<std::string>{"sudo", systemSetcap(), tun::kCapabilityText, core}));
  EXPECT_NE(recording.ran[0][1], userBin.file("setcap"));
}

TEST_F(TunSeamTest, MissingCoreFileComesFirst) {
  // The core is checked before any tool lookup, and the error keeps ENOENT from stat.
  Error err = installTunPermission(dir.file("absent"));
  EXPECT_EQ(err.text(), "核心不存在: stat " + dir.file("absent") + ": No such file or directory");
  EXPECT_EQ(err.sysErrno(), ENOENT);
}

TEST_F(TunSeamTest, WithoutGetcapTheCoreIsNeverReady) {
  // Only root can set capabilities, so a non-root run checks just the hidden-getcap half.
  if (::geteuid() == 0) {
    ASSERT_EQ(runProgram({"/usr/sbin/setcap", tun::kCapabilityText, core}).status, 0);
  }
  seam.hidden = {"getcap"};
  EXPECT_FALSE(coreHasTunCapability(core));
  EXPECT_EQ(ensureTunReady(core).text(),
            "TUN 权限未就绪，请先执行一次 tarvelnost-cli tun install\n当前核心: " + core);
  // With getcap hidden, readiness is false without running anything.
  EXPECT_TRUE(seam.ran.empty());
  if (::geteuid() == 0) {
    seam.hidden.clear();
    EXPECT_TRUE(coreHasTunCapability(core));
    EXPECT_TRUE(ensureTunReady(core).ok());
  }
}

TEST_F(TunSeamTest, RootIsReadyWithoutAsking) {
  // With euid 0 the core counts as ready without getcap, even for a file that does not exist.
  seam.euid = 0;
  seam.hidden = {"getcap"};
  EXPECT_TRUE(ensureTunReady(dir.file("anything")).ok());
  EXPECT_TRUE(seam.ran.empty());
}

}  // namespace
}  // namespace tarvelnost::testing
