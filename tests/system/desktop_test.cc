// `proxy`: the GNOME desktop proxy through the real gsettings on a keyfile
// store in a temporary home.
#include <gtest/gtest.h>

#include <string>

#include "tests/system/sandbox.h"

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

}  // namespace
}  // namespace tarvelnost::testing
