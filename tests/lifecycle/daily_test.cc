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
    // The expected outputs below follow from these: 香港 01 takes 300 ms, 日本/东京 %41 and 2 tie at 40,
    // DIRECT takes 1, and 🇺🇸 美国 fails.
    startCore({{"STANDIN_DELAYS", "香港 01=300,日本/东京 %41=40,2=40,DIRECT=1"},
               {"STANDIN_FAIL_NODES", "🇺🇸 美国"}});
  }
  std::string selected(const std::string& group) {
    // The caller percent-encodes group names itself, since get sends the path unchanged; a missing
    // "now" gives "".
    return nlohmann::json::parse(get("/proxies/" + group)).value("now", "");
  }
};

TEST_F(DailyTest, NodesTestShowsFreshDelaysAndTimeouts) {
  auto r = cli({"nodes", "--test", "--url", "http://127.0.0.1/", "--timeout", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Rows follow the group's member order, "*" marks the current node, and a failed test prints 超时
  // instead of a delay.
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
  // Index is 1-based, matching the printed positions.
  EXPECT_EQ(doc["nodes"][0], nlohmann::json({{"index", 1}, {"name", "香港 01"}, {"type", "Shadowsocks"},
                                             {"delay", 300}, {"selected", true}}));
  // The failed member, third in order, has a null delay rather than a number.
  EXPECT_TRUE(doc["nodes"][2]["delay"].is_null());
}

TEST_F(DailyTest, FastestSkipsDirectAndFailuresAndTakesTheEarlierOfATie) {
  auto r = cli({"use", "--fastest", "--url", "http://127.0.0.1/", "--timeout", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  // DIRECT answers in 1 ms but is never chosen; "日本/东京 %41" and "2" tie.
  EXPECT_EQ(r.out, "已切换节点: 日本/东京 %41\n");
  // The group name is percent-encoded for the controller path, and the switch is also remembered
  // in config.json.
  EXPECT_EQ(selected("%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9"), "日本/东京 %41");
  EXPECT_EQ(savedConfig().SelectorGroup, "节点选择");
}

TEST_F(DailyTest, FastestFailsWhenEveryMemberFails) {
  // Group "Proxy": 美国 fails, 香港 01 cannot answer within 100 ms.
  auto r = cli({"use", "--fastest", "--group", "Proxy", "--url", "http://127.0.0.1/",
                "--timeout", "100"});
  // When nothing can be chosen, the group keeps its first member, 🇺🇸 美国.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 代理组 \"Proxy\" 的节点测速全部失败，未切换节点\n");
  EXPECT_EQ(selected("Proxy"), "🇺🇸 美国");
}

TEST_F(DailyTest, GroupsListAndPositions) {
  auto r = cli({"groups"});
  EXPECT_EQ(r.status, 0) << r.err;
  // GLOBAL is listed with "[-]", meaning it has no position, and the "*" marks the remembered
  // group.
  EXPECT_EQ(r.out,
            "* [1] 节点选择  Selector  当前: 香港 01  节点数: 5\n"
            "  [2] Proxy  Selector  当前: 🇺🇸 美国  节点数: 2\n"
            "  [3] 组 A/%  Selector  当前: 2  节点数: 2\n"
            "  [-] GLOBAL  Selector  当前: DIRECT  节点数: 9  （全局模式使用，随 mode global 切换）\n");
  auto j = cli({"groups", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = nlohmann::json::parse(j.out);
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc[1], nlohmann::json({{"index", 2}, {"name", "Proxy"}, {"type", "Selector"},
                                    {"now", "🇺🇸 美国"}, {"count", 2}, {"chosen", false}}));
  EXPECT_EQ(doc[3]["name"], "GLOBAL");
  // GLOBAL's missing position shows up in JSON as a null index.
  EXPECT_TRUE(doc[3]["index"].is_null());
  // A position names a group; "2" is a proxy name, not a group, so the
  // position wins there too.
  EXPECT_EQ(cli({"nodes", "--group", "3"}).out,
            "代理组: 组 A/%\n当前节点: 2\n* [1] 2  -\n  [2] 香港 01  -\n");
  // The node word is a position too: Proxy is [🇺🇸 美国, 香港 01], so node 2 is 香港 01.
  auto used = cli({"use", "--group", "2", "2"});
  EXPECT_EQ(used.out, "已切换节点: 香港 01\n") << used.err;
  EXPECT_EQ(selected("Proxy"), "香港 01");
}

// One list of groups: the positions `groups` prints are the ones --group
// takes and the names completion offers; GLOBAL has none, and a position
// past the list switches nothing.
TEST_F(CoreTest, GroupPositionsAreTheListedOnes) {
  // Three user groups, including a url-test one, to check that positions follow the listed order.
  writeProfile(R"(mixed-port: 1
proxies:
  - {name: "香港 01", type: ss, server: hk.example.invalid, port: 443, cipher: aes-128-gcm, password: p}
  - {name: "2", type: ss, server: two.example.invalid, port: 443, cipher: aes-128-gcm, password: p}
proxy-groups:
  - {name: "节点选择", type: select, proxies: ["香港 01", "2"]}
  - {name: "自动", type: url-test, proxies: ["2", "香港 01"]}
  - {name: "备用", type: select, proxies: ["2", "香港 01"]}
rules:
  - MATCH,节点选择
)");
  startCore();
  auto now = [&](const std::string& escapedGroup) {
    return nlohmann::json::parse(get("/proxies/" + escapedGroup)).value("now", "");
  };
  // Taken before any command runs, to show later that none of them switched GLOBAL.
  const std::string globalBefore = now("GLOBAL");

  auto listed = cli({"groups"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Each line starts with its mark, position, name and type.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"* [1] ", "节点选择  Selector"}, {"  [2] ", "自动  URLTest"},
      {"  [3] ", "备用  Selector"}, {"  [-] ", "GLOBAL  Selector"}};
  std::vector<std::string> lines;
  // Splits the output at each newline; because it ends in one, no empty last line is added.
  for (size_t start = 0, end; start < listed.out.size(); start = end + 1) {
    end = listed.out.find('\n', start);
    lines.push_back(listed.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), expected.size()) << listed.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(lines[i].rfind(expected[i].first + expected[i].second, 0), 0u) << lines[i];
  }
  // Completion offers the user groups in the same order and leaves out GLOBAL.
  EXPECT_EQ(cli({"__names", "groups"}).out, "节点选择\n自动\n备用\n");

  for (int n = 1; n <= 3; ++n) {
    auto r = cli({"nodes", "--group", std::to_string(n)});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string& name = expected[n - 1].second;
    // The text before the two spaces is the group's name, so "自动  URLTest" becomes "自动".
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "代理组: " + name.substr(0, name.find("  ")));
    EXPECT_EQ(r.err, "");
  }
  // Group 3 is 备用 = ["2", "香港 01"], so node 2 is 香港 01, and 备用 becomes the remembered group.
  auto used = cli({"use", "--group", "3", "2"});
  EXPECT_EQ(used.out, "已切换节点: 香港 01\n") << used.err;
  EXPECT_EQ(now("%E5%A4%87%E7%94%A8"), "香港 01");
  EXPECT_EQ(savedConfig().SelectorGroup, "备用");

  // Past the list (where GLOBAL is shown), 0, and more digits than any
  // list: refused, naming the position; nothing switched or remembered.
  for (const std::string word : {"4", "0", "00000000000000000001"}) {
    const std::string refusal =
        "错误: 代理组序号超出范围: " + word + "，执行 tarvelnost-cli groups 查看可切换的代理组\n";
    auto u = cli({"use", "--group", word, "1"});
    EXPECT_EQ(u.status, 1) << word;
    EXPECT_EQ(u.out, "") << word;
    EXPECT_EQ(u.err, refusal);
    auto n = cli({"nodes", "--group", word});
    EXPECT_EQ(n.status, 1) << word;
    EXPECT_EQ(n.err, refusal);
  }
  // None of the refused commands changed a selection or the remembered group.
  EXPECT_EQ(now("GLOBAL"), globalBefore);
  EXPECT_EQ(now("%E5%A4%87%E7%94%A8"), "香港 01");
  EXPECT_EQ(savedConfig().SelectorGroup, "备用");

  // A name that is no user group keeps its fallback (the first preferred
  // name: a given name takes the remembered group's place) and says so on
  // standard error only.
  auto preferred = cli({"nodes", "--group", "节点选择"});
  for (const std::string name : {"GLOBAL", "没有这个组", "香港 01"}) {
    auto r = cli({"nodes", "--group", name});
    EXPECT_EQ(r.status, 0) << name;
    // Standard output is identical, and only standard error tells of the fallback.
    EXPECT_EQ(r.out, preferred.out) << name;
    EXPECT_EQ(r.err, "没有名为 \"" + name + "\" 的可切换代理组，已改用 \"节点选择\"\n");
  }
  // The fallback group 节点选择 is ["香港 01", "2"], so node 2, read as a position, is the member named
  // "2".
  auto fell = cli({"use", "--group", "GLOBAL", "2"});
  EXPECT_EQ(fell.status, 0);
  EXPECT_EQ(fell.out, "已切换节点: 2\n");
  EXPECT_EQ(fell.err, "没有名为 \"GLOBAL\" 的可切换代理组，已改用 \"节点选择\"\n");
  EXPECT_EQ(now("%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9"), "2");
  EXPECT_EQ(now("GLOBAL"), globalBefore);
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
  // The config holds no email or token, so the account is null.
  EXPECT_TRUE(doc["account"].is_null());
  EXPECT_EQ(doc["tun"], nlohmann::json({{"enabled", false}, {"ready", false}}));
}

TEST_F(CoreTest, LogsTailAndNoLog) {
  auto none = cli({"logs"});
  EXPECT_EQ(none.status, 0);
  // With no core.log at all, this message is printed and the status is still 0.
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
  // 17 characters is exactly "unset http_proxy\n".
  EXPECT_EQ(cli({"proxy", "env", "--unset"}).out.substr(0, 17), "unset http_proxy\n");

  // Without an email and token in config.json, account refuses.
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
  // A fake controller that answers with C1 controls (U+0085, U+009B, U+009D) and one C0 control
  // (U+001B).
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
  // Points the program at the fake controller instead of a core.
  writeConfig({{"controller", "127.0.0.1:" + std::to_string(http.port())}});
  RunResult r = cli({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("mode": "rule\u0085\u009b2j\u001b")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("node": "a\u009d")"), std::string::npos) << r.out;
  // Each C1 control, U+0080 to U+009F, starts with the byte 0xC2 in UTF-8, so no such byte means
  // none was printed raw.
  EXPECT_EQ(r.out.find("\xc2"), std::string::npos) << "no C1 control raw";
  // Parsing the escapes gives back exactly the string the controller sent.
  EXPECT_EQ(nlohmann::json::parse(r.out)["mode"], "rule\u0085\u009b2j\u001b");
}

}  // namespace
}  // namespace tarvelnost::testing
