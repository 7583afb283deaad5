// The `update` command in process: the download against an in-process
// panel, what a refresh stores and prints, and what a failed one leaves.
#include <httplib.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/context.h"
#include "config/config.h"
#include "profile/subscription.h"
#include "tests/profile/yaml_check.h"
#include "tests/support/peers.h"
#include "tests/support/testing.h"
#include "util/fs.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::ownRead;
using testing::TempDir;

// Fields are positional: home, configuration file, sealed profile, runtime profile, console, data,
// bin, core log. Reordering the fields of paths would silently shift these.
paths pathsIn(const std::string& home) {
  return paths{home,          home + "/config.json", home + "/profile.yaml.enc",
               home + "/runtime-config.yaml", home + "/ui", home + "/data", home + "/bin",
               home + "/core.log"};
}

// A panel on loopback: the subscription query answers `info`, downloads
// are answered by `download` and recorded.
class FakePanel {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // An empty userInfo sends no subscription-userinfo header at all.
    std::string userInfo;  // subscription-userinfo, when not empty
  };
  struct Seen {
    std::string flag, target, token;
    httplib::Headers headers;
  };

  // Handlers run on the server's threads, so every record they write is taken under mu_. info,
  // download and interval are set by the tests between requests and read by the handlers.
  FakePanel() {
    http_.server.Get("/api/v1/user/getSubscribe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      authorization = req.get_header_value("Authorization");
      ++infoRequests;
      res.status = 200;
      res.set_content(info.dump(), "application/json");
    });
    // Every download is recorded before it is answered. With no download function set, the answer
    // is a 404 with an empty body.
    http_.server.Get("/api/v1/client/subscribe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      Seen s{req.get_param_value("flag"), req.get_param_value("target"), req.get_param_value("token"),
             req.headers};
      seen.push_back(s);
      Answer a = download ? download(s) : Answer{404, "", ""};
      res.status = a.status;
      if (!a.userInfo.empty()) res.set_header("subscription-userinfo", a.userInfo);
      if (!interval.empty()) res.set_header("profile-update-interval", interval);
      res.set_content(a.body, "text/yaml");
    });
    http_.start();
  }

  std::string base() const { return http_.url(); }
  // Returns a copy taken under the lock, so a test can compare counts before and after a refresh
  // without racing a handler.
  std::vector<Seen> downloads() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen;
  }

  json info = json{{"status", "success"}, {"data", {{"token", "tok"}}}};
  std::function<Answer(const Seen&)> download;
  std::string interval;  // profile-update-interval of every download, when not empty
  std::string authorization;
  int infoRequests = 0;
  std::vector<Seen> seen;

 private:
  std::mutex mu_;
  testing::LoopbackHttp http_;  // last: stopped before what its handlers use
};

// The proxy's flag-emoji name and its password must survive the patch unchanged, and its server is
// the target of the host rewrite. mixed-port and secret are there to be replaced or dropped.
const char kProfile[] =
    "mixed-port: 1234\n"
    "secret: from-subscription\n"
    "proxies:\n"
    "  - {name: \"🇭🇰 香港 01\", type: ss, server: hk.old.example, port: 443, password: \"0123\"}\n"
    "proxy-groups:\n  - {name: g, type: select, proxies: [\"🇭🇰 香港 01\"]}\n"
    "rules:\n  - MATCH,g\n";

// A login page, standing in for a panel that answers 200 with HTML instead of a profile.
const char kHTML[] = "<!DOCTYPE html>\n<html><body>请登录</body></html>\n";

class Refresh : public ::testing::Test {
 protected:
  // ctx is declared after dir, panel and cfg, so all three exist when it is built and panel.base()
  // already has a port.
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
    // Flushes stdout before the capture ends, so buffered output reaches the captured text.
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return err;
  }

  json storedProfile() {
    auto text = readEncryptedFile(ctx.paths.profileEnc, "profile");
    EXPECT_TRUE(text) << text.error().text();
    // The decrypted text is read as YAML into json through ownRead. Tagged scalars come back as
    // objects, as the mixed-port check below shows.
    return text ? ownRead(*text) : json();
  }

  TempDir dir;
  FakePanel panel;
  config cfg;
  commandContext ctx;
};

// Candidates are tried in order, flclash before clash. The first answers 404 and the second
// succeeds, so exactly two downloads happen. Both carry the subscription token as a query
// parameter and neither carries the login Authorization header.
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

// Every candidate is tried even when all fail, and the error reported is the last candidate's.
// HTML followed by HTTP 500 reports the 500, while a 500 followed by an empty body reports "not a
// Clash profile". A base64 body of share links also counts as not a profile.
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
    // Four downloads per attempt, whatever the answers.
    EXPECT_EQ(panel.downloads().size() - before, 4u);
  }
  // A panel that is gone: the transport's error.
  cfg.APIBaseURL = "http://127.0.0.1:" + std::to_string(testing::freePort());
  // freePort gives a port with nothing listening, so the transport itself fails and its own
  // non-empty message is the error.
  auto got = downloadProfile(ctx.api, cfg.NodeHostRewrite, buildSubscribeURL(cfg.APIBaseURL, "tok"));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().text().empty());
}

// The getSubscribe reply is searched for a token in several shapes. A token inside a subscribe
// link beats the record's token, and a blank link is skipped in favour of a trimmed one under
// another key. A non-object data makes the reply itself the record. Whatever the shape, the
// recorded address is rebuilt on the panel's own base with flag=flclash, so another host in the
// link is never used.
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
  // The info request carried the login token as its Authorization header.
  EXPECT_EQ(panel.authorization, "Bearer login-token");
}

TEST_F(Refresh, PanelTextIsPrintedWithoutItsControlCharacters) {
  // ESC and BEL in the plan name, and the C1 CSI (U+009B) in the traffic header, each print as
  // U+FFFD.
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
  // Maps the profile's old server host to a new one; the stored profile must show the new host.
  cfg.NodeHostRewrite = {{"hk.old.example", "hk.new.example"}};
  testing::writeText(ctx.paths.runtimeProfile, "old runtime\n");
  std::string printed;
  ASSERT_FALSE(runUpdate(&printed));
  EXPECT_EQ(printed, "订阅已更新: " + ctx.paths.profileEnc +
                         "\n当前套餐: 标准套餐 100G\n流量信息: upload=1; download=2; total=3; expire=4\n");
  // A successful refresh removes the old runtime profile.
  EXPECT_FALSE(fileExists(ctx.paths.runtimeProfile));
  EXPECT_EQ(testing::fileMode(ctx.paths.profileEnc), 0600);
  json stored = storedProfile();
  // mixed-port is replaced by the configured 7890 and stored as a tagged int. The subscription's
  // secret is dropped, the server is rewritten, and the password and name stay as downloaded.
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
  // The cleared fields are cleared in memory as well as on disk.
  EXPECT_EQ(cfg.PlanName, "");
}

// The real system with a fixed clock and the local time zone at UTC+8.
class FixedClock : public RealSystem {
 public:
  int64_t clock = 1798761600;  // 2027-01-01 00:00:00 UTC
  int64_t now() override { return clock; }
  // Adds 8 hours before gmtime_r, so every date derived from local time reads as UTC+8.
  bool localTime(int64_t seconds, std::tm* out) override {
    const time_t t = static_cast<time_t>(seconds + 8 * 3600);
    return ::gmtime_r(&t, out) != nullptr;
  }
};

// First case: used 0 + 102005473280 bytes of 107374182400 is 95%, leaving 5.0 GiB. Expire
// 1798992000 is 2027-01-04 00:00 in UTC+8, 3 days after the clock. Second case: expire 1798675200
// lies one day before the clock, so the plan is reported as already ended. The interval header "
// 6.5 " is stored as 6, and "0" or no header as 0.
TEST_F(Refresh, RecordsTheTimeAndTheIntervalAndWarnsOnStandardError) {
  FixedClock fixed;
  ScopedSystem scoped(fixed);
  struct Case {
    const char* userInfo;
    const char* interval;
    int64_t storedInterval;
    const char* warnings;
  } cases[] = {
      // 95 GiB of 100 used, the plan ends on 2027-01-03 16:00 UTC.
      {"upload=0; download=102005473280; total=107374182400; expire=1798992000", "12", 12,
       "警告: 流量已用 95%（剩余 5.0 GiB）\n警告: 套餐将于 2027-01-04 到期（剩 3 天）\n"},
      {"upload=1; download=2; total=100; expire=1798675200", " 6.5 ", 6, "警告: 套餐已于 2026-12-31 到期\n"},
      // Room on both counts, and an interval that is no number of hours.
      {"upload=1; download=2; total=100; expire=1799452800", "0", 0, ""},
      {"", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userInfo);
    const std::string userInfo = c.userInfo;
    panel.download = [userInfo](const FakePanel::Seen&) {
      return FakePanel::Answer{200, kProfile, userInfo};
    };
    panel.interval = c.interval;
    // Each case moves the clock one minute, so SubscriptionUpdatedAt must match this run's time
    // and not an earlier one.
    fixed.clock += 60;
    std::string printed;
    ::testing::internal::CaptureStderr();
    Error err = runUpdate(&printed);
    std::string warned = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(warned, c.warnings);
    // Warnings go only to stderr; stdout keeps the same lines as without them.
    EXPECT_EQ(printed.find("警告"), std::string::npos) << "standard output is unchanged";
    auto saved = loadConfig(ctx.paths.configFile);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->ProfileUpdateInterval, c.storedInterval);
    EXPECT_EQ(saved->SubscriptionUpdatedAt, fixed.clock);
  }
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

// With no login token the refresh fails before any request reaches the panel.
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
  // With no usable token (none, or only spaces), the panel's message or msg becomes the error, and
  // without either the error is 未获取到订阅链接. No download is attempted.
  for (const auto& [reply, error] : cases) {
    panel.info = json::parse(reply);
    EXPECT_EQ(runUpdate().text(), error) << reply;
    EXPECT_TRUE(panel.downloads().empty());
  }
}

// A refresh that fails at any step leaves the stored profile, the runtime
// profile and the recorded fields (in memory and on disk) as they were.
TEST_F(Refresh, FailureLeavesEverythingAsItWas) {
  // Seeds a sealed profile, a runtime profile and recorded fields, so each failure can be checked
  // against their exact bytes and values.
  ASSERT_FALSE(writeEncryptedFile(ctx.paths.profileEnc, "old: profile\n", "profile"));
  testing::writeText(ctx.paths.runtimeProfile, "old runtime\n");
  cfg.SubscribeURL = "https://old.example/sub";
  cfg.ClientToken = "old-token";
  cfg.PlanName = "old plan";
  cfg.LastSubscriptionHeader = "old header";
  cfg.ProfileUpdateInterval = 6;
  cfg.SubscriptionUpdatedAt = 1700000000;
  ASSERT_FALSE(saveConfig(ctx.paths.configFile, cfg));
  const std::string sealed = testing::readText(ctx.paths.profileEnc);
  const std::string savedConfig = testing::readText(ctx.paths.configFile);
  // A copy of the in-memory configuration, so the fields can be compared after each failure.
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
    // The directory is removed and the original file restored before comparing, so the next case
    // starts from the same state.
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
    EXPECT_EQ(cfg.ProfileUpdateInterval, before.ProfileUpdateInterval);
    EXPECT_EQ(cfg.SubscriptionUpdatedAt, before.SubscriptionUpdatedAt);
    // A failed refresh leaves no .previous file beside either profile.
    EXPECT_FALSE(fileExists(ctx.paths.profileEnc + ".previous"));
    EXPECT_FALSE(fileExists(ctx.paths.runtimeProfile + ".previous"));
  }
}

}  // namespace
}  // namespace tarvelnost
