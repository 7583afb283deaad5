// The subscription refresh: addresses and candidates, the plausibility
// test, the download against an in-process panel, the whole `update` with
// its effects and its failures, and a real run against the demo panel.
#include "profile/subscription.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "profile/yaml_tree.h"
#include "tests/profile/yaml_check.h"
#include "tests/support/testing.h"
#include "util/fs.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::ownRead;
using testing::TempDir;

paths pathsIn(const std::string& home) {
  return paths{home,          home + "/config.json", home + "/profile.yaml.enc",
               home + "/runtime-config.yaml", home + "/ui", home + "/data", home + "/bin",
               home + "/core.log"};
}

TEST(SubscribeToken, ReadFromTheLinkElseTheFallback) {
  struct Case {
    const char* link;
    const char* expected;
  };
  const Case cases[] = {
      {"", "fallback"},
      {"https://panel.example/s/abc123", "fallback"},
      {"https://panel.example/api/v1/client/subscribe?token=abc&flag=x", "abc"},
      {"https://panel.example/?token=&token=second", "fallback"},
      {"https://panel.example/?token=%20spaced%20", " spaced "},
      {"https://panel.example/?token=a+b%2Bc", "a b+c"},
      {"https://panel.example/?a=%zz&token=kept", "kept"},
      {"https://panel.example/?token=t;x=1", "fallback"},
      {"https://panel.example/?token=t#fragment", "t"},
      {"?token=relative", "relative"},
      {"token=t", "fallback"},
      {"http://[::1/?token=t", "fallback"},
      {"http://host:port/?token=t", "fallback"},
      {"https://bad host/?token=t", "fallback"},
      {"https://panel.example/%zz?token=t", "fallback"},
      {"https://panel.example/\x01?token=t", "fallback"},
      {"1http://x/?token=t", "fallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readSubscribeToken(c.link, "fallback"), c.expected) << c.link;
  }
}

TEST(PlanName, FirstNonBlankCandidate) {
  struct Case {
    const char* record;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"plan": {"name": " 标准套餐 100G "}, "plan_name": "other"})", "标准套餐 100G"},
      {R"({"plan": {"name": "  "}, "plan_name": "second"})", "second"},
      {R"({"plan": "not an object", "planName": "third"})", "third"},
      {R"({"plan": {"name": 5}, "plan_name": null, "planName": 7})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readPlanName(json::parse(c.record)), c.expected) << c.record;
  }
}

TEST(SubscribeURL, BuiltOnTheAPIAddress) {
  struct Case {
    const char* base;
    const char* token;
    const char* expected;
  };
  const Case cases[] = {
      {"https://api.example", "abc", "https://api.example/api/v1/client/subscribe?flag=flclash&token=abc"},
      {"https://api.example/panel", "a b/+=&é",
       "https://api.example/panel/api/v1/client/subscribe?flag=flclash&token=a+b%2F%2B%3D%26%C3%A9"},
      {"HTTP://API.example:8080", "t", "http://API.example:8080/api/v1/client/subscribe?flag=flclash&token=t"},
      {"https://api.example", "", ""},
      {"", "abc", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildSubscribeURL(c.base, c.token), c.expected) << c.base << " " << c.token;
  }
}

TEST(SubscribeURL, CandidatesInOrder) {
  EXPECT_EQ(clashSubscribeURLs("https://api.example/api/v1/client/subscribe?flag=flclash&token=t"),
            (std::vector<std::string>{
                "https://api.example/api/v1/client/subscribe?flag=flclash&token=t",
                "https://api.example/api/v1/client/subscribe?flag=clash&token=t",
                "https://api.example/api/v1/client/subscribe?flag=clashmeta&token=t",
                "https://api.example/api/v1/client/subscribe?flag=flclash&target=clash&token=t",
            }));
  // Other parameters are kept, keys sorted, repeated values in order.
  EXPECT_EQ(clashSubscribeURLs("https://x.example/p?b=2&a=1&a=0&flag=old#top"),
            (std::vector<std::string>{
                "https://x.example/p?a=1&a=0&b=2&flag=flclash#top",
                "https://x.example/p?a=1&a=0&b=2&flag=old#top",
                "https://x.example/p?a=1&a=0&b=2&flag=clash#top",
                "https://x.example/p?a=1&a=0&b=2&flag=clashmeta#top",
                "https://x.example/p?a=1&a=0&b=2&flag=old&target=clash#top",
            }));
  // An address that does not parse is tried as it is, once.
  EXPECT_EQ(clashSubscribeURLs("http://[::1/x"), std::vector<std::string>{"http://[::1/x"});
}

TEST(SubscribeURL, ReplaceQueryKeepsTheRest) {
  struct Case {
    const char* address;
    std::map<std::string, std::string> overrides;
    const char* expected;
  };
  const Case cases[] = {
      {"https://x.example/p", {{"flag", "clash"}}, "https://x.example/p?flag=clash"},
      {"https://x.example/p?", {}, "https://x.example/p?"},
      {"https://x.example/p?z=1&flag=a&flag=b", {{"flag", "c"}}, "https://x.example/p?flag=c&z=1"},
      {"https://u:p@x.example:8443/a%20b?q=%41#f", {}, "https://u:p@x.example:8443/a%20b?q=A#f"},
      {"https://x.example/p?k", {}, "https://x.example/p?k="},
      {"https://x.example/p?=v&k=a%2fb", {}, "https://x.example/p?=v&k=a%2Fb"},
      {"not a url at all", {{"flag", "x"}}, "not a url at all?flag=x"},
      {"http://bad port:x/", {{"flag", "x"}}, "http://bad port:x/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceQuery(c.address, c.overrides), c.expected) << c.address;
  }
}

TEST(SubscribeURL, UniqueStringsKeepsFirstOccurrences) {
  EXPECT_EQ(uniqueStrings({"", "a", "b", "a", "", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(uniqueStrings({"", ""}).empty());
}

TEST(ClashYAMLTest, MarkersAtTheStartOrAtALineStart) {
  struct Case {
    std::string body;
    bool expected;
  };
  const Case cases[] = {
      {"proxies:\n  - a", true},
      {"\xEF\xBB\xBF\n\r\n  \tproxies: []", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBFrules: []", true},
      {"port: 7890\nmode: rule", true},
      {"mixed-port: 7890", true},
      {"proxy-groups: []", true},
      {"# converted\nproxies: []", true},
      {"mode: rule\nrules:\n- MATCH,DIRECT", true},
      {"a: 1\r\nproxy-groups: []", true},
      {"mode: rule\nport: 7890\n", false},
      {"mode: rule\nmixed-port: 7890\n", false},
      {"mode: rule\n  proxies: []\n", false},
      {"<!DOCTYPE html><html><body>proxies: login</body></html>", false},
      {"c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2TWpBeU5EQXhNREVAaGswMS5ub2Rlcy5kZW1vLmV4YW1wbGU6MjAwMDEjSEswMQ==", false},
      {"", false},
      {" \t\r\n", false},
      {"proxies", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looksLikeClashYAML(c.body), c.expected) << c.body;
  }
}

// A panel on loopback: the subscription query answers `info`, downloads
// are answered by `download` and recorded.
class FakePanel {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string userInfo;  // subscription-userinfo, when not empty
  };
  struct Seen {
    std::string flag, target, token;
    httplib::Headers headers;
  };

  FakePanel() {
    server_.Get("/api/v1/user/getSubscribe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      authorization = req.get_header_value("Authorization");
      ++infoRequests;
      res.status = 200;
      res.set_content(info.dump(), "application/json");
    });
    server_.Get("/api/v1/client/subscribe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      Seen s{req.get_param_value("flag"), req.get_param_value("target"), req.get_param_value("token"),
             req.headers};
      seen.push_back(s);
      Answer a = download ? download(s) : Answer{404, "", ""};
      res.status = a.status;
      if (!a.userInfo.empty()) res.set_header("subscription-userinfo", a.userInfo);
      res.set_content(a.body, "text/yaml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and join() would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePanel() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> downloads() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen;
  }

  json info = json{{"status", "success"}, {"data", {{"token", "tok"}}}};
  std::function<Answer(const Seen&)> download;
  std::string authorization;
  int infoRequests = 0;
  std::vector<Seen> seen;

 private:
  std::mutex mu_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

const char kProfile[] =
    "mixed-port: 1234\n"
    "secret: from-subscription\n"
    "proxies:\n"
    "  - {name: \"🇭🇰 香港 01\", type: ss, server: hk.old.example, port: 443, password: \"0123\"}\n"
    "proxy-groups:\n  - {name: g, type: select, proxies: [\"🇭🇰 香港 01\"]}\n"
    "rules:\n  - MATCH,g\n";

const char kHTML[] = "<!DOCTYPE html>\n<html><body>请登录</body></html>\n";

class Refresh : public ::testing::Test {
 protected:
  Refresh() : ctx(cfg, pathsIn(dir.path())) {
    cfg.Token = "Bearer login-token";
    cfg.APIBaseURL = panel.base();
    cfg.Controller = "127.0.0.1:9090";
    cfg.MixedPort = 7890;
    ctx.api.timeoutMs = 10000;
  }

  // Runs `update` and returns what it printed.
  Error runUpdate(std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    Error err = update(ctx, {"ignored", "words"});
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return err;
  }

  json storedProfile() {
    auto text = readEncryptedFile(ctx.paths.profileEnc, "profile");
    EXPECT_TRUE(text) << text.error().text();
    return text ? ownRead(*text) : json();
  }

  TempDir dir;
  FakePanel panel;
  config cfg;
  commandContext ctx;
};

TEST_F(Refresh, FirstPlausibleCandidateWinsWithTheRightHeaders) {
  panel.download = [](const FakePanel::Seen& s) {
    if (s.flag == "flclash") return FakePanel::Answer{404, "not found", ""};
    return FakePanel::Answer{200, kProfile, "upload=1; download=2; total=3; expire=4"};
  };
  auto got = downloadProfile(ctx.api, cfg.NodeHostRewrite, buildSubscribeURL(cfg.APIBaseURL, "tok"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, kProfile);
  EXPECT_EQ(got->userInfo, "upload=1; download=2; total=3; expire=4");
  auto seen = panel.downloads();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].flag, "flclash");
  EXPECT_EQ(seen[1].flag, "clash");
  for (const auto& s : seen) {
    EXPECT_EQ(s.token, "tok");
    EXPECT_EQ(s.headers.count("Accept"), 1u);
    EXPECT_EQ(s.headers.find("Accept")->second, "text/yaml, application/yaml, text/plain, */*");
    EXPECT_EQ(s.headers.find("User-Agent")->second, "Tarvelnost-CLI/0.3.9");
    EXPECT_EQ(s.headers.find("Profile-Update-Interval")->second, "24");
    EXPECT_EQ(s.headers.count("Authorization"), 0u);
  }
}

TEST_F(Refresh, TheLastCandidatesErrorIsReported) {
  struct Case {
    const char* name;
    std::function<FakePanel::Answer(const FakePanel::Seen&)> answer;
    const char* error;
  };
  const Case cases[] = {
      {"every candidate answers HTML",
       [](const FakePanel::Seen&) { return FakePanel::Answer{200, kHTML, ""}; }, "订阅返回的不是 Clash 配置"},
      {"HTML, then 500 from the last",
       [](const FakePanel::Seen& s) {
         return s.target == "clash" ? FakePanel::Answer{500, "oops", ""} : FakePanel::Answer{200, kHTML, ""};
       },
       "订阅下载失败: HTTP 500"},
      {"500 first, an empty body last",
       [](const FakePanel::Seen& s) {
         return s.target == "clash" ? FakePanel::Answer{200, "", ""} : FakePanel::Answer{500, "", ""};
       },
       "订阅返回的不是 Clash 配置"},
      {"share links",
       [](const FakePanel::Seen&) { return FakePanel::Answer{200, "c3M6Ly9hYmM=", ""}; },
       "订阅返回的不是 Clash 配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel.download = c.answer;
    size_t before = panel.downloads().size();
    auto got = downloadProfile(ctx.api, cfg.NodeHostRewrite, buildSubscribeURL(cfg.APIBaseURL, "tok"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(panel.downloads().size() - before, 4u);
  }
  // A panel that is gone: the transport's error.
  cfg.APIBaseURL = "http://127.0.0.1:" + std::to_string(testing::freePort());
  auto got = downloadProfile(ctx.api, cfg.NodeHostRewrite, buildSubscribeURL(cfg.APIBaseURL, "tok"));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().text().empty());
}

TEST_F(Refresh, TokenAndLinkFromEveryReplyShape) {
  struct Case {
    const char* name;
    const char* reply;
    const char* token;  // the token the download carries
  };
  const Case cases[] = {
      {"data holds only the token", R"({"data": {"token": "tok1"}})", "tok1"},
      {"a link with a token wins, on the API address",
       R"({"data": {"token": "login-side", "subscribe_url": "https://elsewhere.example/s?token=tok2&x=1"}})",
       "tok2"},
      {"a link without a token falls back",
       R"({"data": {"token": "tok3", "subscribe_url": "https://elsewhere.example/s/abc"}})", "tok3"},
      {"data that is not an object: the reply is the record",
       R"({"data": [1, 2], "token": "tok4", "url": "https://e.example/x?token=tok4b"})", "tok4b"},
      {"blank link falls through",
       R"({"data": {"subscribe_url": "  ", "subscribeUrl": " https://e.example/?token=tok5 "}})", "tok5"},
      {"reply-level token when the record has none",
       R"({"data": {"plan_name": "p"}, "token": "tok6"})", "tok6"},
  };
  panel.download = [](const FakePanel::Seen&) { return FakePanel::Answer{200, kProfile, ""}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel.info = json::parse(c.reply);
    size_t before = panel.downloads().size();
    ASSERT_FALSE(runUpdate()) << c.name;
    auto seen = panel.downloads();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().token, c.token);
    EXPECT_EQ(cfg.SubscribeURL, panel.base() + "/api/v1/client/subscribe?flag=flclash&token=" + c.token);
    EXPECT_EQ(cfg.ClientToken, c.token);
  }
  EXPECT_EQ(panel.authorization, "Bearer login-token");
}

TEST_F(Refresh, PanelTextIsPrintedWithoutItsControlCharacters) {
  panel.info = json::parse(R"({"data": {"token": "tok", "plan": {"name": "P\u001b]0;x\u0007\u009b2J"}}})");
  panel.download = [](const FakePanel::Seen&) {
    // Header values cannot hold C0 bytes; a C1 CSI in UTF-8 can.
    return FakePanel::Answer{200, kProfile, "upload=1\u009b2J; total=3"};
  };
  std::string printed;
  ASSERT_FALSE(runUpdate(&printed));
  EXPECT_EQ(printed, "订阅已更新: " + ctx.paths.profileEnc +
                         "\n当前套餐: P\uFFFD]0;x\uFFFD\uFFFD2J\n流量信息: upload=1\uFFFD2J; total=3\n");
}

TEST_F(Refresh, StoresThePatchedProfileAndRecordsTheSubscription) {
  panel.info = json::parse(R"({"data": {"token": "tok", "plan": {"name": "标准套餐 100G"}}})");
  // The first candidate is missing: the second answers, and the first
  // address built is still the one recorded.
  panel.download = [](const FakePanel::Seen& s) {
    if (s.flag == "flclash") return FakePanel::Answer{404, "", ""};
    return FakePanel::Answer{200, kProfile, "upload=1; download=2; total=3; expire=4"};
  };
  cfg.NodeHostRewrite = {{"hk.old.example", "hk.new.example"}};
  testing::writeText(ctx.paths.runtimeProfile, "old runtime\n");
  std::string printed;
  ASSERT_FALSE(runUpdate(&printed));
  EXPECT_EQ(printed, "订阅已更新: " + ctx.paths.profileEnc +
                         "\n当前套餐: 标准套餐 100G\n流量信息: upload=1; download=2; total=3; expire=4\n");
  EXPECT_FALSE(fileExists(ctx.paths.runtimeProfile));
  EXPECT_EQ(testing::fileMode(ctx.paths.profileEnc), 0600);
  json stored = storedProfile();
  EXPECT_EQ(stored["mixed-port"], json::parse(R"({"!!int":"7890"})"));
  EXPECT_FALSE(stored.contains("secret"));
  EXPECT_EQ(stored["proxies"][0]["server"], "hk.new.example");
  EXPECT_EQ(stored["proxies"][0]["password"], "0123");
  EXPECT_EQ(stored["proxies"][0]["name"], "🇭🇰 香港 01");

  auto saved = loadConfig(ctx.paths.configFile);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->SubscribeURL, panel.base() + "/api/v1/client/subscribe?flag=flclash&token=tok");
  EXPECT_EQ(saved->ClientToken, "tok");
  EXPECT_EQ(saved->PlanName, "标准套餐 100G");
  EXPECT_EQ(saved->LastSubscriptionHeader, "upload=1; download=2; total=3; expire=4");

  // Without a plan or a traffic header both are cleared and not printed.
  panel.info = json::parse(R"({"data": {"token": "tok"}})");
  panel.download = [](const FakePanel::Seen&) { return FakePanel::Answer{200, kProfile, ""}; };
  ASSERT_FALSE(runUpdate(&printed));
  EXPECT_EQ(printed, "订阅已更新: " + ctx.paths.profileEnc + "\n");
  saved = loadConfig(ctx.paths.configFile);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->PlanName, "");
  EXPECT_EQ(saved->LastSubscriptionHeader, "");
  EXPECT_EQ(cfg.PlanName, "");
}

TEST_F(Refresh, TunSwitchDecidesTheStoredPatch) {
  panel.download = [](const FakePanel::Seen&) { return FakePanel::Answer{200, kProfile, ""}; };
  cfg.SystemTun = true;
  ASSERT_FALSE(runUpdate());
  EXPECT_EQ(storedProfile()["dns"]["listen"], "127.0.0.1:1053");
  cfg.SystemTun = false;
  ASSERT_FALSE(runUpdate());
  EXPECT_FALSE(storedProfile().contains("tun"));
}

TEST_F(Refresh, NothingIsSentWithoutALogin) {
  cfg.Token.clear();
  Error err = runUpdate();
  EXPECT_EQ(err.text(), "请先登录: tarvelnost-cli login <邮箱> [密码]");
  EXPECT_EQ(panel.infoRequests, 0);
}

TEST_F(Refresh, NoLinkGivesThePanelsMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"data": {}})", "未获取到订阅链接"},
      {R"({"data": {"token": "  "}, "message": "订阅已过期"})", "订阅已过期"},
      {R"({"data": null, "msg": "套餐不可用"})", "套餐不可用"},
  };
  for (const auto& [reply, error] : cases) {
    panel.info = json::parse(reply);
    EXPECT_EQ(runUpdate().text(), error) << reply;
    EXPECT_TRUE(panel.downloads().empty());
  }
}

// A refresh that fails at any step leaves the stored profile, the runtime
// profile and the recorded fields (in memory and on disk) as they were.
TEST_F(Refresh, FailureLeavesEverythingAsItWas) {
  ASSERT_FALSE(writeEncryptedFile(ctx.paths.profileEnc, "old: profile\n", "profile"));
  testing::writeText(ctx.paths.runtimeProfile, "old runtime\n");
  cfg.SubscribeURL = "https://old.example/sub";
  cfg.ClientToken = "old-token";
  cfg.PlanName = "old plan";
  cfg.LastSubscriptionHeader = "old header";
  ASSERT_FALSE(saveConfig(ctx.paths.configFile, cfg));
  const std::string sealed = testing::readText(ctx.paths.profileEnc);
  const std::string savedConfig = testing::readText(ctx.paths.configFile);
  const config before = cfg;

  struct Case {
    const char* name;
    const char* body;
    const char* error;
    bool breakSave;
  };
  const Case cases[] = {
      {"download refused", kHTML, "订阅返回的不是 Clash 配置", false},
      {"profile does not parse", "proxies: [unclosed\n", "解析订阅配置失败: ", false},
      {"configuration cannot be saved", kProfile, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    panel.download = [body](const FakePanel::Seen&) { return FakePanel::Answer{200, body, "x=1"}; };
    std::string moved = ctx.paths.configFile + ".moved";
    if (c.breakSave) {
      // A directory where the configuration file belongs: the save fails
      // after the new profile was written.
      ASSERT_EQ(::rename(ctx.paths.configFile.c_str(), moved.c_str()), 0);
      ASSERT_EQ(::mkdir(ctx.paths.configFile.c_str(), 0700), 0);
    }
    Error err = runUpdate();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(c.error, 0), 0u) << err.text();
    if (c.breakSave) {
      ASSERT_EQ(::rmdir(ctx.paths.configFile.c_str()), 0);
      ASSERT_EQ(::rename(moved.c_str(), ctx.paths.configFile.c_str()), 0);
    }
    EXPECT_EQ(testing::readText(ctx.paths.profileEnc), sealed);
    EXPECT_EQ(testing::readText(ctx.paths.runtimeProfile), "old runtime\n");
    EXPECT_EQ(testing::readText(ctx.paths.configFile), savedConfig);
    EXPECT_EQ(cfg.SubscribeURL, before.SubscribeURL);
    EXPECT_EQ(cfg.ClientToken, before.ClientToken);
    EXPECT_EQ(cfg.PlanName, before.PlanName);
    EXPECT_EQ(cfg.LastSubscriptionHeader, before.LastSubscriptionHeader);
    EXPECT_FALSE(fileExists(ctx.paths.profileEnc + ".previous"));
    EXPECT_FALSE(fileExists(ctx.paths.runtimeProfile + ".previous"));
  }
}

// The seam with HOME pointing at the test's home, so that the sealed files
// the program wrote can be opened here.
class HomeSystem : public RealSystem {
 public:
  explicit HomeSystem(std::string home) : home_(std::move(home)) {}
  std::optional<std::string> getenv(const std::string& name) override {
    if (name == "HOME") return home_;
    return RealSystem::getenv(name);
  }

 private:
  std::string home_;
};

// The demo panel, run for one test; stopped at the end of scope.
class DemoPanel {
 public:
  explicit DemoPanel(const std::string& dir) {
    log_ = dir + "/demo-panel.log";
    ChildOptions options;
    options.outputPath = log_;
    options.stdinPath = "/dev/null";
    auto pid = sys().spawn({testing::builtPath("tools/demo-panel/demo-panel"), "--port", "0"}, options);
    if (pid) pid_ = *pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (base_.empty() && std::chrono::steady_clock::now() < deadline) {
      std::string text = fileExists(log_) ? testing::readText(log_) : "";
      size_t nl = text.find('\n');
      if (nl != std::string::npos && text.rfind("listening on ", 0) == 0) {
        base_ = "http://" + text.substr(13, nl - 13);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~DemoPanel() {
    if (pid_ > 0) {
      sys().kill(pid_, SIGTERM);
      (void)sys().wait(pid_);
    }
  }
  const std::string& base() const { return base_; }
  std::string log() const { return fileExists(log_) ? testing::readText(log_) : ""; }

 private:
  pid_t pid_ = -1;
  std::string log_, base_;
};

TEST(RefreshEndToEnd, DemoPanelThroughTheProgram) {
  TempDir dir;
  DemoPanel demo(dir.path());
  ASSERT_FALSE(demo.base().empty()) << demo.log();

  httplib::Client client(demo.base());
  auto login = client.Post("/api/v1/passport/auth/login",
                           R"({"email":"demo@example.com","password":"demo-password"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string authData = json::parse(login->body)["data"]["auth_data"];

  const std::string home = dir.file("home");
  const std::string data = dir.file("data");
  ASSERT_FALSE(mkdirAll(data, 0700));
  ASSERT_FALSE(mkdirAll(home, 0700));
  testing::writeText(data + "/config.json",
                     json{{"token", authData},
                          {"api_base_url", demo.base()},
                          {"node_host_rewrite", {{"hk01.nodes.demo.example", "hk01.moved.example"}}}}
                         .dump());
  testing::writeText(data + "/runtime-config.yaml", "stale\n");

  testing::RunOptions run;
  run.env = {{"HOME", home}, {"TARVELNOST_HOME", data}, {"TARVELNOST_API", std::nullopt},
             {"TARVELNOST_CORE", std::nullopt}};
  testing::RunResult r = testing::runCli({"update"}, run);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("订阅已更新: " + data + "/profile.yaml.enc\n当前套餐: 标准套餐 100G\n流量信息: upload=", 0), 0u)
      << r.out;
  EXPECT_FALSE(fileExists(data + "/runtime-config.yaml"));

  HomeSystem seam(home);
  ScopedSystem scoped(seam);
  auto text = readEncryptedFile(data + "/profile.yaml.enc", "profile");
  ASSERT_TRUE(text) << text.error().text();
  json stored = ownRead(*text);
  EXPECT_EQ(stored["mode"], "rule");
  EXPECT_EQ(stored["allow-lan"], false);
  EXPECT_EQ(stored["external-ui"], data + "/ui");
  ASSERT_EQ(stored["proxies"].size(), 5u);
  EXPECT_EQ(stored["proxies"][0]["name"], "🇭🇰 香港 01 | SS");
  EXPECT_EQ(stored["proxies"][0]["server"], "hk01.moved.example");
  EXPECT_EQ(stored["proxies"][0]["password"], "20240101");
  EXPECT_EQ(stored["proxies"][4]["password"], "123456");
  EXPECT_EQ(stored["proxy-groups"][0]["proxies"][0], "自动选择");
  EXPECT_EQ(stored["rules"].back(), "MATCH,节点选择");
  if (testing::coreReaderAvailable()) {
    std::string error;
    auto core = testing::coreRead(*text, &error);
    ASSERT_TRUE(core) << error;
    EXPECT_EQ((*core)["proxies"][0]["password"], "20240101");
  }

  auto saved = loadConfig(data + "/config.json");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->PlanName, "标准套餐 100G");
  EXPECT_FALSE(saved->ClientToken.empty());
  EXPECT_EQ(saved->SubscribeURL,
            demo.base() + "/api/v1/client/subscribe?flag=flclash&token=" + saved->ClientToken);
  EXPECT_EQ(saved->LastSubscriptionHeader.rfind("upload=", 0), 0u);
  EXPECT_EQ(saved->Token, authData);
}

}  // namespace
}  // namespace tarvelnost
