// `proxy`: the GNOME desktop proxy through the real gsettings on a keyfile
// store in a temporary home, KDE's through the real kwriteconfig5 and
// kreadconfig5 on a temporary XDG_CONFIG_HOME, and the reminder of `stop`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/system/sandbox.h"
#include "util/fs.h"

namespace tarvelnost::testing {
namespace {

constexpr char kSchema[] = "org.gnome.system.proxy";
constexpr char kNoDesktop[] = "错误: 未检测到桌面会话，请手动设置代理或在桌面终端执行\n";
constexpr char kNoGSettings[] =
    "错误: 未找到 gsettings，当前桌面环境暂不支持自动设置 Network Proxy\n";

class DesktopProxyTest : public ::testing::TestWithParam<RunAs> {
 protected:
  void SetUp() override {
    if (GetParam() == RunAs::nobody && !canIsolate()) GTEST_SKIP() << "needs root";
  }
  Sandbox box{GetParam()};
};

TEST_P(DesktopProxyTest, OnWritesAllSettingsStatusAndOffReadThemBack) {
  box.writeConfig(R"({"mixed_port": 7999})");
  RunResult on = box.cli({"proxy", " ON "});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "桌面系统代理已开启: 127.0.0.1:7999\n");
  EXPECT_EQ(box.gsettingsGet(kSchema, "mode"), "'manual'");
  for (const char* sub : {".http", ".https", ".socks"}) {
    EXPECT_EQ(box.gsettingsGet(std::string(kSchema) + sub, "host"), "'127.0.0.1'") << sub;
    EXPECT_EQ(box.gsettingsGet(std::string(kSchema) + sub, "port"), "7999") << sub;
  }
  EXPECT_EQ(box.gsettingsGet(kSchema, "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");

  RunResult status = box.cli({"proxy"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "桌面系统代理: manual\nHTTP: 127.0.0.1:7999\n");

  RunResult off = box.cli({"proxy", "关闭"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "桌面系统代理已关闭\n");
  EXPECT_EQ(box.gsettingsGet(kSchema, "mode"), "'none'");
  // Host and port stay as they were.
  EXPECT_EQ(box.cli({"proxy", "status"}).out, "桌面系统代理: none\nHTTP: 127.0.0.1:7999\n");
}

INSTANTIATE_TEST_SUITE_P(Users, DesktopProxyTest, ::testing::Values(RunAs::root, RunAs::nobody),
                         RunAsName());

TEST(DesktopProxy, WordsAndDefaultPort) {
  Sandbox box;
  struct Case {
    const char* word;
    const char* out;
  } cases[] = {
      {"enable", "桌面系统代理已开启: 127.0.0.1:7890\n"},
      {"disable", "桌面系统代理已关闭\n"},
      {"开启", "桌面系统代理已开启: 127.0.0.1:7890\n"},
      {"off", "桌面系统代理已关闭\n"},
  };
  for (const auto& c : cases) {
    RunResult r = box.cli({"proxy", c.word, "ignored"});
    EXPECT_EQ(r.status, 0) << c.word << r.err;
    EXPECT_EQ(r.out, c.out) << c.word;
  }
  RunResult bad = box.cli({"proxy", "restart"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "错误: 用法: tarvelnost-cli proxy [on|off|status]\n");
}

TEST(DesktopProxy, FreshStoreShowsTheEmptyQuotedHost) {
  Sandbox box;
  for (const char* word : {"", "  "}) {
    RunResult r = word[0] ? box.cli({"proxy", word}) : box.cli({"proxy"});
    ASSERT_EQ(r.status, 0) << r.err;
    // gsettings reads the unset host as '' and the port as 8080.
    EXPECT_EQ(r.out, "桌面系统代理: none\nHTTP: :8080\n");
  }
}

TEST(DesktopProxy, WithoutDesktopSessionOnlyStatusWorks) {
  Sandbox box;
  Env bare = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", ""}};
  for (const char* word : {"on", "off"}) {
    RunResult r = box.cli({"proxy", word}, bare);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kNoDesktop);
  }
  EXPECT_EQ(box.gsettingsGet(kSchema, "mode"), "'none'");
  EXPECT_EQ(box.cli({"proxy"}, bare).status, 0);

  // Wayland alone is a desktop session.
  RunResult wayland = box.cli({"proxy", "on"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}});
  EXPECT_EQ(wayland.status, 0) << wayland.err;
  EXPECT_EQ(box.gsettingsGet(kSchema, "mode"), "'manual'");
}

TEST(DesktopProxy, WithoutGSettings) {
  Sandbox box;
  Env noTools = {{"PATH", box.bin()}};
  for (const char* word : {"on", "off"}) {
    RunResult r = box.cli({"proxy", word}, noTools);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kNoGSettings);
  }
  RunResult status = box.cli({"proxy"}, noTools);
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "错误: 未找到 gsettings\n");
}

TEST(DesktopProxy, FailingThirdStepLeavesTheFirstTwo) {
  Sandbox box;
  // gsettings refuses a port outside 0..65535: the third step fails.
  box.writeConfig(R"({"mixed_port": 70000})");
  RunResult r = box.cli({"proxy", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("错误: 设置桌面代理失败: exit status 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(box.gsettingsGet(kSchema, "mode"), "'manual'");
  EXPECT_EQ(box.gsettingsGet(std::string(kSchema) + ".http", "host"), "'127.0.0.1'");
  EXPECT_EQ(box.gsettingsGet(std::string(kSchema) + ".http", "port"), "8080");
  EXPECT_EQ(box.gsettingsGet(std::string(kSchema) + ".https", "host"), "''");
}

TEST(DesktopProxy, SettingThatDidNotStickIsAFailure) {
  Sandbox box;
  // dconf without a reachable session bus: gsettings exits 0 and stores
  // nothing.
  Env noBus = {{"GSETTINGS_BACKEND", "dconf"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + box.root() + "/no-bus"},
               {"XDG_RUNTIME_DIR", box.tmp()}};
  RunResult on = box.cli({"proxy", "on"}, noBus);
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.out, "");
  EXPECT_NE(on.err.find("错误: 设置桌面代理失败: 设置未生效，读回的代理模式是 \"none\"，应为 "
                        "\"manual\""),
            std::string::npos)
      << on.err;
}

// KDE's proxy settings in the sandbox's XDG_CONFIG_HOME, as kreadconfig5
// reads them.
std::string kdeGet(const Sandbox& box, const std::string& key) {
  RunOptions options;
  options.env = box.env;
  RunResult r = runProgram({"/usr/bin/kreadconfig5", "--file", "kioslaverc", "--group",
                            "Proxy Settings", "--key", key},
                           options);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const Env kKde = {{"XDG_CURRENT_DESKTOP", "KDE"}};

TEST_P(DesktopProxyTest, KdeSessionWritesKdeAndGnomeSettingsAndReadsKdeBack) {
  box.writeConfig(R"({"mixed_port": 7999})");
  RunResult on = box.cli({"proxy", "on"}, kKde);
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "桌面系统代理已开启: 127.0.0.1:7999\n");
  EXPECT_EQ(on.err, "");
  EXPECT_EQ(kdeGet(box, "ProxyType"), "1");
  EXPECT_EQ(kdeGet(box, "httpProxy"), "http://127.0.0.1 7999");
  EXPECT_EQ(kdeGet(box, "httpsProxy"), "http://127.0.0.1 7999");
  EXPECT_EQ(kdeGet(box, "socksProxy"), "socks://127.0.0.1 7999");
  EXPECT_EQ(kdeGet(box, "NoProxyFor"), "localhost,127.0.0.0/8,::1");
  // GTK programs read GNOME's settings: they follow.
  EXPECT_EQ(box.gsettingsGet(kSchema, "mode"), "'manual'");
  EXPECT_EQ(box.gsettingsGet(std::string(kSchema) + ".socks", "port"), "7999");

  // The status reads KDE's settings, not GNOME's.
  box.writeConfig(R"({"mixed_port": 8001})");
  RunResult gnome = box.cli({"proxy", "on"});
  ASSERT_EQ(gnome.status, 0) << gnome.err;
  EXPECT_EQ(box.cli({"proxy", "status"}, kKde).out, "桌面系统代理: manual\nHTTP: 127.0.0.1:7999\n");
  EXPECT_EQ(box.cli({"proxy"}).out, "桌面系统代理: manual\nHTTP: 127.0.0.1:8001\n");

  RunResult off = box.cli({"proxy", "off"}, {{"XDG_CURRENT_DESKTOP", "ubuntu:KDE"}});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "桌面系统代理已关闭\n");
  EXPECT_EQ(kdeGet(box, "ProxyType"), "0");
  EXPECT_EQ(box.gsettingsGet(kSchema, "mode"), "'none'");
  // As with GNOME, the addresses stay.
  EXPECT_EQ(box.cli({"proxy"}, kKde).out, "桌面系统代理: none\nHTTP: 127.0.0.1:7999\n");
}

TEST(DesktopProxy, OutsideKdeNoKdeFileIsWritten) {
  Sandbox box;
  for (const char* desktop : {"GNOME", "ubuntu:GNOME", "XFCE"}) {
    ASSERT_EQ(box.cli({"proxy", "on"}, {{"XDG_CURRENT_DESKTOP", desktop}}).status, 0) << desktop;
  }
  EXPECT_FALSE(fileExists(box.home() + "/.config/kioslaverc"));
}

TEST(DesktopProxy, KdeWithoutGnomeStepsOrWithFailingOnes) {
  Sandbox box;
  // Only the KDE tools on the search path: the GNOME steps are left out.
  for (const char* tool : {"kwriteconfig5", "kreadconfig5"}) {
    std::filesystem::create_symlink(std::string("/usr/bin/") + tool, box.bin() + "/" + tool);
  }
  Env kdeOnly = {{"XDG_CURRENT_DESKTOP", "KDE"}, {"PATH", box.bin()}};
  RunResult on = box.cli({"proxy", "on"}, kdeOnly);
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(kdeGet(box, "ProxyType"), "1");
  EXPECT_EQ(box.gsettingsGet(kSchema, "mode"), "'none'");
  EXPECT_EQ(box.cli({"proxy"}, kdeOnly).out, "桌面系统代理: manual\nHTTP: 127.0.0.1:7890\n");

  // gsettings refuses a port above 65535; KDE takes it, and the GNOME
  // failure does not fail the command.
  box.writeConfig(R"({"mixed_port": 70000})");
  RunResult gnomeFails = box.cli({"proxy", "on"}, kKde);
  EXPECT_EQ(gnomeFails.status, 0) << gnomeFails.err;
  EXPECT_EQ(gnomeFails.out, "桌面系统代理已开启: 127.0.0.1:70000\n");
  EXPECT_EQ(kdeGet(box, "httpProxy"), "http://127.0.0.1 70000");
}

TEST(DesktopProxy, KdeWithoutItsTools) {
  Sandbox box;
  std::filesystem::create_symlink("/usr/bin/gsettings", box.bin() + "/gsettings");
  Env noKdeTools = {{"XDG_CURRENT_DESKTOP", "KDE"}, {"PATH", box.bin()}};
  RunResult on = box.cli({"proxy", "on"}, noKdeTools);
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.err, "错误: 未找到 kwriteconfig6 或 kwriteconfig5，无法设置 KDE 桌面代理\n");
  RunResult status = box.cli({"proxy"}, noKdeTools);
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "错误: 未找到 kreadconfig6 或 kreadconfig5\n");
}

TEST(DesktopProxy, KdePrefersVersionSixToolsAndSignalsKio) {
  Sandbox box;
  // Version 6 stand-ins that record their words and hand them on to the
  // real version 5 tools; a dbus-send that records the signal.
  const std::string log = box.root() + "/rec/kde";
  for (const char* tool : {"kwriteconfig", "kreadconfig"}) {
    writeText(box.bin() + "/" + tool + "6",
              std::string("#!/bin/sh\necho ") + tool + "6 \"$@\" >>" + log + "\nexec /usr/bin/" +
                  tool + "5 \"$@\"\n",
              0755);
  }
  writeText(box.bin() + "/dbus-send", "#!/bin/sh\necho dbus-send \"$@\" >>" + log + "\n", 0755);
  RunResult on = box.cli({"proxy", "on"}, {{"XDG_CURRENT_DESKTOP", "KDE"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  ASSERT_EQ(on.status, 0) << on.err;
  const std::string calls = readText(log);
  EXPECT_NE(calls.find("kwriteconfig6 --file kioslaverc --group Proxy Settings --key ProxyType 1\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("kreadconfig6 --file kioslaverc --group Proxy Settings --key ProxyType\n"),
            std::string::npos)
      << calls;
  EXPECT_TRUE(calls.ends_with("dbus-send --session --type=signal /KIO/Scheduler "
                              "org.kde.KIO.Scheduler.reparseSlaveConfiguration string:\n"))
      << calls;
  EXPECT_EQ(kdeGet(box, "ProxyType"), "1");

  // Without a session bus the signal is not tried.
  ASSERT_EQ(box.cli({"proxy", "off"}, kKde).status, 0);
  EXPECT_EQ(readText(log).find("dbus-send", calls.size()), std::string::npos);
}

// `stop` names `proxy off` when the desktop proxy still points at the
// stopped core's port, and says nothing otherwise.
TEST(StopReminder, OnlyWhenTheDesktopProxyPointsAtTheCore) {
  Sandbox box;
  constexpr char kReminder[] =
      "提示: 桌面系统代理仍指向已停止的核心（127.0.0.1:7999），如需直连请执行 tarvelnost-cli "
      "proxy off\n";
  // Process 1 is not a core of this data directory: stop clears the record.
  const std::string recorded = R"({"mixed_port": 7999, "core_pid": 1})";
  struct Case {
    const char* name;
    std::vector<std::string> proxyArgs;  // run before the stop, when not empty
    Env env;
    const char* err;
  } cases[] = {
      {"gnome manual at the port", {"proxy", "on"}, {}, kReminder},
      {"gnome off", {"proxy", "off"}, {}, ""},
      {"kde manual at the port", {"proxy", "on"}, kKde, kReminder},
      {"kde off", {"proxy", "off"}, kKde, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box.writeConfig(recorded);
    ASSERT_EQ(box.cli(c.proxyArgs, c.env).status, 0);
    RunResult stop = box.cli({"stop"}, c.env);
    ASSERT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "核心已停止\n");
    EXPECT_EQ(stop.err, c.err);
  }
  // Another port: not ours.
  box.writeConfig(R"({"mixed_port": 7999, "core_pid": 1})");
  ASSERT_EQ(box.cli({"proxy", "on"}).status, 0);
  box.writeConfig(R"({"mixed_port": 8000, "core_pid": 1})");
  RunResult other = box.cli({"stop"});
  EXPECT_EQ(other.err, "");
  // Nothing recorded: the stop fails as before, without the reminder.
  RunResult none = box.cli({"stop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "错误: 核心未运行\n");
}

}  // namespace
}  // namespace tarvelnost::testing
