// The everyday commands end to end against the stand-in core: delay tests,
// the fastest node, the group list, JSON output, logs, proxy variables and
// the plan usage.
#include <nlohmann/json.hpp>

#include <fstream>

#include "tests/lifecycle/core_fixture.h"
#include "tests/support/peers.h"

namespace tarvelnost::testing {
namespace {

class DailyTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    startCore({{"STANDIN_DELAYS", "香港 01=300,日本/东京 %41=40,2=40,DIRECT=1"},
               {"STANDIN_FAIL_NODES", "🇺🇸 美国"}});
  }
  std::string selected(const std::string& group) {
    return nlohmann::json::parse(get("/proxies/" + group)).value("now", "");
  }
};

TEST_F(DailyTest, NodesTestShowsFreshDelaysAndTimeouts) {
  auto r = cli({"nodes", "--test", "--url", "http://127.0.0.1/", "--timeout", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "代理组: 节点选择\n"
            "当前节点: 香港 01\n"
            "* [1] 香港 01  300ms\n"
            "  [2] 日本/东京 %41  40ms\n"
            "  [3] 🇺🇸 美国  超时\n"
            "  [4] 2  40ms\n"
            "  [5] DIRECT  1ms\n");

  auto j = cli({"nodes", "--test", "--json", "--url", "http://127.0.0.1/", "--timeout", "1000"});
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["group"], "节点选择");
  EXPECT_EQ(doc["now"], "香港 01");
  ASSERT_EQ(doc["nodes"].size(), 5u);
  EXPECT_EQ(doc["nodes"][0], nlohmann::json({{"index", 1}, {"name", "香港 01"}, {"type", "Shadowsocks"},
                                             {"delay", 300}, {"selected", true}}));
  EXPECT_TRUE(doc["nodes"][2]["delay"].is_null());
}

TEST_F(DailyTest, FastestSkipsDirectAndFailuresAndTakesTheEarlierOfATie) {
  auto r = cli({"use", "--fastest", "--url", "http://127.0.0.1/", "--timeout", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  // DIRECT answers in 1 ms but is never chosen; "日本/东京 %41" and "2" tie.
  EXPECT_EQ(r.out, "已切换节点: 日本/东京 %41\n");
  EXPECT_EQ(selected("%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9"), "日本/东京 %41");
  EXPECT_EQ(savedConfig().SelectorGroup, "节点选择");
}

TEST_F(DailyTest, FastestFailsWhenEveryMemberFails) {
  // Group "Proxy": 美国 fails, 香港 01 cannot answer within 100 ms.
  auto r = cli({"use", "--fastest", "--group", "Proxy", "--url", "http://127.0.0.1/",
                "--timeout", "100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 代理组 \"Proxy\" 的节点测速全部失败，未切换节点\n");
  EXPECT_EQ(selected("Proxy"), "🇺🇸 美国");
}

TEST_F(DailyTest, GroupsListAndPositions) {
  auto r = cli({"groups"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "* [1] 节点选择  Selector  当前: 香港 01  节点数: 5\n"
            "  [2] Proxy  Selector  当前: 🇺🇸 美国  节点数: 2\n"
            "  [3] 组 A/%  Selector  当前: 2  节点数: 2\n"
            "  [4] GLOBAL  Selector  当前: DIRECT  节点数: 9\n");
  auto j = cli({"groups", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = nlohmann::json::parse(j.out);
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc[1], nlohmann::json({{"index", 2}, {"name", "Proxy"}, {"type", "Selector"},
                                    {"now", "🇺🇸 美国"}, {"count", 2}, {"chosen", false}}));
  // A position names a group; "2" is a proxy name, not a group, so the
  // position wins there too.
  EXPECT_EQ(cli({"nodes", "--group", "3"}).out,
            "代理组: 组 A/%\n当前节点: 2\n* [1] 2  -\n  [2] 香港 01  -\n");
  auto used = cli({"use", "--group", "2", "2"});
  EXPECT_EQ(used.out, "已切换节点: 香港 01\n") << used.err;
  EXPECT_EQ(selected("Proxy"), "香港 01");
}

TEST_F(DailyTest, StatusJSON) {
  auto r = cli({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  for (const char* key : {"running", "pid", "controller", "ui", "mixed_port", "tun", "account",
                          "plan", "node", "mode"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["node"], "香港 01");
  EXPECT_EQ(doc["mode"], "rule");
  EXPECT_EQ(doc["mixed_port"], mixedPort_);
  EXPECT_TRUE(doc["account"].is_null());
  EXPECT_EQ(doc["tun"], nlohmann::json({{"enabled", false}, {"ready", false}}));
}

TEST_F(CoreTest, LogsTailAndNoLog) {
  auto none = cli({"logs"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "暂无日志\n");
  {
    std::ofstream log(home() + "/core.log");
    for (int i = 1; i <= 60; ++i) log << "line " << i << "\n";
  }
  auto three = cli({"logs", "-n", "3"});
  EXPECT_EQ(three.out, "line 58\nline 59\nline 60\n");
  auto all = cli({"logs"});
  EXPECT_EQ(all.out.substr(0, 8), "line 11\n");
}

TEST_F(CoreTest, ProxyEnvAndAccount) {
  std::string port = std::to_string(mixedPort_);
  auto env = cli({"proxy", "env"});
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_NE(env.out.find("export all_proxy='socks5h://127.0.0.1:" + port + "'\n"), std::string::npos);
  EXPECT_NE(env.out.find("export NO_PROXY='localhost,127.0.0.1,::1'\n"), std::string::npos);
  EXPECT_EQ(cli({"proxy", "env", "--shell", "fish"}).out.substr(0, 44),
            "set -gx http_proxy 'http://127.0.0.1:" + port + "'\n");
  EXPECT_EQ(cli({"proxy", "env", "--unset"}).out.substr(0, 17), "unset http_proxy\n");

  EXPECT_EQ(cli({"account"}).err, "错误: 请先登录: tarvelnost-cli login <邮箱> [密码]\n");
  writeConfig({{"email", "a@b.c"}, {"token", "Bearer t"}, {"plan_name", "月付"},
               {"last_subscription_header",
                "upload=1073741824; download=2147483648; total=10737418240; expire=0"}});
  auto a = cli({"account"});
  EXPECT_EQ(a.out,
            "账号: a@b.c\n套餐: 月付\n已用流量: 3.00 GiB / 10.00 GiB (30.0%)\n到期时间: 不限期\n")
      << a.err;
  auto j = nlohmann::json::parse(cli({"account", "--json"}).out);
  EXPECT_EQ(j["used_percent"], 30.0);
  EXPECT_TRUE(j["expire"].is_null());
  EXPECT_TRUE(j["days_left"].is_null());
  EXPECT_EQ(j["total"], 10737418240LL);
}

// A controller's C1 controls in --json output are escapes, as its C0
// controls are: the printed text holds no control character raw.
TEST_F(CoreTest, JSONOutputEscapesC1Controls) {
  LoopbackHttp http;
  http.server.Get("/configs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"mode":"rule\u0085\u009b2j\u001b"})", "application/json");
  });
  http.server.Get("/proxies", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"proxies":{"Proxy":{"name":"Proxy","type":"Selector","now":"a\u009d",)"
                    R"("all":["a\u009d"]},"a\u009d":{"name":"a\u009d","type":"Shadowsocks"}}})",
                    "application/json");
  });
  http.start();
  writeConfig({{"controller", "127.0.0.1:" + std::to_string(http.port())}});
  RunResult r = cli({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("mode": "rule\u0085\u009b2j\u001b")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("node": "a\u009d")"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\xc2"), std::string::npos) << "no C1 control raw";
  EXPECT_EQ(nlohmann::json::parse(r.out)["mode"], "rule\u0085\u009b2j\u001b");
}

}  // namespace
}  // namespace tarvelnost::testing
