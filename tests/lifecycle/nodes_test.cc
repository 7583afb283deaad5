// nodes, use and mode end to end: the stand-in core holds the groups, the
// selections and the mode; the program only reads and switches them.
#include <nlohmann/json.hpp>

#include "control/controller.h"
#include "tests/lifecycle/core_fixture.h"

namespace tarvelnost::testing {
namespace {

class NodesTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    startCore(coreEnv());
  }
  // Extra variables for the core, which inherits them from `start`.
  virtual EnvOverrides coreEnv() { return {}; }

  // What the core says a group has selected.
  std::string selected(const std::string& group) {
    auto reply = nlohmann::json::parse(get("/proxies/" + escapePathSegment(group)));
    return reply.value("now", "");
  }
  std::string coreMode() { return nlohmann::json::parse(get("/configs")).value("mode", ""); }
  void expectOk(const RunResult& r, const std::string& out) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out);
  }
  void expectError(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误: " + message + "\n");
  }
};

class NodesWithDelaysTest : public NodesTest {
 protected:
  EnvOverrides coreEnv() override {
    return {{"STANDIN_DELAYS", "香港 01=87"}, {"STANDIN_FAIL_NODES", "🇺🇸 美国"}};
  }
};

TEST_F(NodesWithDelaysTest, ListsTheMainGroupWithLatestDelays) {
  // One test of each: 87 ms, and a failure recorded as delay 0.
  for (const char* node : {"香港 01", "🇺🇸 美国"}) {
    get("/proxies/" + escapePathSegment(node) + "/delay?timeout=5000&url=http%3A%2F%2F127.0.0.1%2F");
  }
  const std::string listing =
      "代理组: 节点选择\n"
      "当前节点: 香港 01\n"
      "* [1] 香港 01  87ms\n"
      "  [2] 日本/东京 %41  -\n"
      "  [3] 🇺🇸 美国  -\n"
      "  [4] 2  -\n"
      "  [5] DIRECT  -\n";
  expectOk(cli({"nodes"}), listing);
  // Only "--group <name>" as two words selects a group.
  // The other forms list the main group; each word left unread that looks
  // like an option is named on standard error.
  struct Form {
    std::vector<std::string> args;
    std::string err;
  } forms[] = {
      {{"nodes", "-group", "Proxy"}, "已忽略未知选项: -group\n"},
      {{"nodes", "--group=Proxy"}, "已忽略未知选项: --group=Proxy\n"},
      {{"nodes", "--group"}, "已忽略未知选项: --group\n"},
      {{"nodes", "extra", "--group", "Proxy"}, "已忽略未知选项: --group\n"},
  };
  for (const Form& f : forms) {
    RunResult r = cli(f.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listing);
    EXPECT_EQ(r.err, f.err);
  }
  expectOk(cli({"nodes", "--group", "Proxy"}),
           "代理组: Proxy\n"
           "当前节点: 🇺🇸 美国\n"
           "* [1] 🇺🇸 美国  -\n"
           "  [2] 香港 01  87ms\n");
}

TEST_F(NodesTest, UseByPositionAndByName) {
  struct Case {
    std::vector<std::string> args;
    std::string node;
  };
  const Case cases[] = {
      {{"use", "2"}, "日本/东京 %41"},
      {{"use", "香港", "01"}, "香港 01"},  // several words joined by one space
      {{"use", "+4"}, "2"},                // a number is always a position
      {{"use", "🇺🇸 美国"}, "🇺🇸 美国"},
      {{"use", "--", "日本/东京 %41"}, "日本/东京 %41"},
  };
  for (const Case& c : cases) {
    expectOk(cli(c.args), "已切换节点: " + c.node + "\n");
    EXPECT_EQ(selected("节点选择"), c.node);
    EXPECT_EQ(savedConfig().SelectorGroup, "节点选择");
  }
}

TEST_F(NodesTest, UseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"use"}, "用法: tarvelnost-cli use <序号|节点名>"},
      {{"use", "--group", "Proxy"}, "用法: tarvelnost-cli use <序号|节点名>"},
      {{"use", "--group"}, "flag needs an argument: -group"},
      {{"use", "0"}, "节点序号超出范围: 0"},
      // A negative number is a position, not an unknown option.
      {{"use", "-1"}, "节点序号超出范围: -1"},
      {{"use", "--", "-1"}, "节点序号超出范围: -1"},
      {{"use", "-x"}, "flag provided but not defined: -x"},
      {{"use", "6"}, "节点序号超出范围: 6"},
      {{"use", "--group", "Proxy", "3"}, "节点序号超出范围: 3"},
      {{"use", "99999999999999999999"}, "代理组 \"节点选择\" 中没有节点 \"99999999999999999999\""},
      {{"use", "不存在"}, "代理组 \"节点选择\" 中没有节点 \"不存在\""},
      // Option parsing stops at the first word that is not an option.
      {{"use", "3", "--group", "Proxy"}, "代理组 \"节点选择\" 中没有节点 \"3 --group Proxy\""},
      {{"use", "--group", "Proxy", "日本/东京 %41"}, "代理组 \"Proxy\" 中没有节点 \"日本/东京 %41\""},
  };
  for (const Case& c : cases) {
    expectError(cli(c.args), c.message);
  }
  EXPECT_EQ(selected("节点选择"), "香港 01");
  EXPECT_EQ(savedConfig().SelectorGroup, "");
}

TEST_F(NodesTest, GroupOptionIsRememberedAndFallsBack) {
  expectOk(cli({"use", "--group", "Proxy", "2"}), "已切换节点: 香港 01\n");
  EXPECT_EQ(selected("Proxy"), "香港 01");
  EXPECT_EQ(savedConfig().SelectorGroup, "Proxy");
  EXPECT_EQ(cli({"nodes"}).out.rfind("代理组: Proxy\n当前节点: 香港 01\n", 0), 0u);
  // A group name with a space, "/" and "%" reaches the core intact.
  expectOk(cli({"use", "--group", "组 A/%", "2"}), "已切换节点: 香港 01\n");
  EXPECT_EQ(selected("组 A/%"), "香港 01");
  EXPECT_EQ(savedConfig().SelectorGroup, "组 A/%");
  // Missing, not a user group, or GLOBAL: the preferred group instead, the
  // same output, one line on standard error naming both, and the group
  // used is remembered.
  for (std::string group : {"Missing", "GLOBAL", "DIRECT", "香港 01"}) {
    RunResult r = cli({"use", "--group", group, "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "已切换节点: 🇺🇸 美国\n");
    EXPECT_EQ(r.err, "没有名为 \"" + group + "\" 的可切换代理组，已改用 \"节点选择\"\n");
    EXPECT_EQ(savedConfig().SelectorGroup, "节点选择");
  }
  EXPECT_EQ(selected("节点选择"), "🇺🇸 美国");
}

TEST_F(NodesTest, ModeWords) {
  struct Case {
    std::string word;
    std::string mode;
  };
  const Case cases[] = {{" Global ", "global"}, {"SMART", "rule"}, {"全局", "global"},
                        {"智能", "rule"},       {"global", "global"}, {"rule", "rule"}};
  for (const Case& c : cases) {
    RunResult r = cli({"mode", c.word, "ignored"});
    EXPECT_EQ(r.status, 0) << c.word << ": " << r.err;
    EXPECT_EQ(coreMode(), c.mode) << c.word;
    const std::string last = c.mode == "rule" ? "已切换到智能模式\n" : "已切换到全局模式\n";
    EXPECT_TRUE(r.out.size() >= last.size() && r.out.substr(r.out.size() - last.size()) == last)
        << c.word << ": " << r.out;
  }
  expectError(cli({"mode"}), "用法: tarvelnost-cli mode <rule|global>");
  expectError(cli({"mode", "direct"}), "模式只支持 rule 或 global");
  EXPECT_EQ(coreMode(), "rule");
}

TEST_F(NodesTest, GlobalModeFollowsTheChosenNode) {
  expectOk(cli({"mode", "global"}), "全局模式节点: 香港 01\n已切换到全局模式\n");
  EXPECT_EQ(selected("GLOBAL"), "香港 01");
  // In global mode a switch also points GLOBAL at the new node...
  expectOk(cli({"use", "3"}), "已切换节点: 🇺🇸 美国\n");
  EXPECT_EQ(selected("GLOBAL"), "🇺🇸 美国");
  // ...but never at DIRECT: the group itself is the next candidate.
  expectOk(cli({"use", "DIRECT"}), "已切换节点: DIRECT\n");
  EXPECT_EQ(selected("节点选择"), "DIRECT");
  EXPECT_EQ(selected("GLOBAL"), "节点选择");
  expectOk(cli({"mode", "global"}), "全局模式节点: 节点选择\n已切换到全局模式\n");
  // In rule mode GLOBAL is left alone.
  expectOk(cli({"mode", "rule"}), "已切换到智能模式\n");
  expectOk(cli({"use", "1"}), "已切换节点: 香港 01\n");
  EXPECT_EQ(selected("GLOBAL"), "节点选择");
}

TEST_F(NodesTest, SecretAndProxyVariables) {
  // The controller is never reached through a proxy of the environment.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(freePort());
  EnvOverrides proxied = {{"http_proxy", deadProxy}, {"HTTP_PROXY", deadProxy},
                          {"https_proxy", deadProxy}, {"ALL_PROXY", deadProxy},
                          {"all_proxy", deadProxy},  {"NO_PROXY", std::nullopt},
                          {"no_proxy", std::nullopt}};
  EXPECT_EQ(cli({"nodes"}, proxied).status, 0);
  EXPECT_EQ(cli({"use", "2"}, proxied).status, 0);
  EXPECT_EQ(cli({"mode", "rule"}, proxied).status, 0);
}

class SecretTest : public CoreTest {};

TEST_F(SecretTest, TheSecretIsSentAndAWrongOneReported) {
  writeConfig({{"secret", "s3cret"}});
  startCore();
  EXPECT_EQ(cli({"nodes"}).status, 0);
  EXPECT_EQ(cli({"use", "2"}).out, "已切换节点: 日本/东京 %41\n");
  config cfg = savedConfig();
  cfg.Secret = "wrong";
  ASSERT_FALSE(saveConfig(home() + "/config.json", cfg));
  for (std::vector<std::string> args : {std::vector<std::string>{"nodes"}, {"use", "1"}, {"mode", "rule"}}) {
    RunResult r = cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "错误: 核心控制接口响应异常: HTTP 401\n");
  }
  // status still prints everything it knows, and no node.
  RunResult s = cli({"status"});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out.find("当前节点"), std::string::npos);
}

TEST_F(SecretTest, CommandsWithoutACore) {
  for (std::vector<std::string> args : {std::vector<std::string>{"nodes"}, {"use", "1"}, {"mode", "global"}}) {
    RunResult r = cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "错误: 核心控制接口不可用，请先执行 tarvelnost-cli start\n");
  }
}

}  // namespace
}  // namespace tarvelnost::testing
