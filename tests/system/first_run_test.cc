// The first run end to end: the program without arguments against the demo
// panel, e-mail and password piped in, the service installed through the
// recording shims, the desktop proxy set with the real gsettings.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/peers.h"
#include "tests/system/sandbox.h"

namespace tarvelnost::testing {
namespace {

// Answers the two prompts, e-mail first, then password.
constexpr char kInput[] = "demo@example.com\ndemo-password\n";

class FirstRunTest : public ::testing::Test {
 protected:
  // Points the CLI at the demo panel and lists each proxy variable with nullopt in the sandbox
  // environment, so none from the test host reaches the run.
  FirstRunTest() {
    box.env["TARVELNOST_API"] = panel.base();
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      box.env[var] = std::nullopt;
    }
  }
  void SetUp() override {
    // Every test here runs through cliIsolated as nobody, which needs both a mount namespace and
    // setpriv.
    if (!canIsolate()) GTEST_SKIP() << "needs root to run as nobody in a mount namespace";
  }
  // The login part of the output; its last line names the encrypted subscription inside the data
  // directory.
  std::string loginLines() const {
    return "正在连接服务器...\n登录成功: demo@example.com\n正在获取订阅...\n订阅已更新: " +
           box.data() + "/profile.yaml.enc\n";
  }
  DemoPanel panel{{}};
  Sandbox box{RunAs::nobody};
};

TEST_F(FirstRunTest, WizardEndsWithTheConsoleAddress) {
  box.shims({"sudo", "systemctl", "install", "cp", "rm"});
  // A free port for the controller makes the Web UI address predictable before the run.
  const std::string controller = "127.0.0.1:" + std::to_string(freePort());
  box.writeConfig(R"({"controller": ")" + controller + R"("})");
  // No arguments, the default program, and the credentials piped in on stdin.
  RunResult r = box.cliIsolated({}, {}, "", kInput);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string ui = "http://" + controller + "/ui";
  // rfind at position 0 tests for a prefix: the prompts print with no newline between them.
  EXPECT_EQ(r.out.rfind("邮箱: 密码: \n" + loginLines(), 0), 0u) << r.out;
  const std::string tail =
      "正在安装系统接管服务...\n"
      "接下来可能需要输入一次系统密码，用于授权代理接管系统流量。\n"
      "全局命令已安装: /usr/local/bin/tarvelnost-cli\n"
      "系统接管服务已安装并启动\n"
      "桌面系统代理已开启\n"
      "本地 Web UI: " +
      ui +
      "\n"
      "\n"
      "初始化完成，后续可在 Web UI 操作节点和模式:\n" +
      ui + "\n";
  // Guards the substr below against a tail longer than the output.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;

  // One privileged script through sudo, then its steps.
  std::vector<ShimCall> calls = box.calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].argv[0], "sudo");
  EXPECT_EQ(calls.back().argv,
            (std::vector<std::string>{"systemctl", "restart", "tarvelnost-cli.service"}));
  // The unit copied through the cp shim runs the service as the sandbox's user.
  EXPECT_NE(readText(box.copiedFile()).find("User=nobody\n"), std::string::npos);
  EXPECT_EQ(box.gsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
  config cfg = box.loadStoredConfig();
  EXPECT_EQ(cfg.Email, "demo@example.com");
  EXPECT_EQ(cfg.Token.rfind("Bearer ", 0), 0u);
}

TEST_F(FirstRunTest, NoStartStopsAfterTheSubscription) {
  box.shims({"sudo", "systemctl", "install", "cp", "rm"});
  // With the credentials given as arguments, no stdin is needed.
  RunResult r = box.cliIsolated({"login", "-no-start", "demo@example.com", "demo-password"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(loginLines(), 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("正在安装系统接管服务"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/ui"), std::string::npos) << r.out;
  EXPECT_TRUE(box.calls().empty());
}

TEST_F(FirstRunTest, FailedInstallationKeepsLoginAndSubscription) {
  box.shims({"sudo", "install", "cp", "rm"});
  // Only the shims on the search path: no systemctl at all.
  RunResult r = box.cliIsolated({"login"}, {{"PATH", box.bin()}}, "", kInput);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 当前系统没有 systemctl，暂不支持服务模式\n");
  EXPECT_NE(r.out.find("正在安装系统接管服务...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("初始化完成"), std::string::npos);
  // No shim ran, so the failure came before sudo was called.
  EXPECT_TRUE(box.calls().empty());
  EXPECT_EQ(box.loadStoredConfig().Email, "demo@example.com");
  // The login and the subscription written before the failure remain on disk.
  EXPECT_GE(fileMode(box.data() + "/profile.yaml.enc"), 0);
}

}  // namespace
}  // namespace tarvelnost::testing
