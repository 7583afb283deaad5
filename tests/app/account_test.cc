// The account commands (login, logout, api): through the built program
// against the demo panel, and in process against panels each case sets up.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/context.h"
#include "config/config.h"
#include "provider/discovery.h"
#include "tests/support/fake_system.h"
#include "tests/support/peers.h"
#include "tests/support/testing.h"
#include "util/fs.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::Bootstrap;
using testing::Candidate;
using testing::DemoPanel;
using testing::FakeSystem;
using testing::LoopbackHttp;
using testing::NoProxyEnvironment;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

// The lines of a login proper; with -no-start the subscription refresh
// follows them. (Every test that may get past the login passes -no-start:
// the full first-run setup would install a system service.)
const char kLoggedIn[] = "正在连接服务器...\n登录成功: user@example.com\n正在获取订阅...\n";

// The built program against the demo panel, with a fresh data directory.
class LoginCliTest : public ::testing::Test {
 protected:
  // Runs the built program with TARVELNOST_HOME set to this test's own temporary directory and
  // TARVELNOST_API to the demo panel, so each test starts with no config; `input` becomes standard
  // input for the prompt cases.
  RunResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions options;
    options.env["TARVELNOST_HOME"] = home.path();
    options.env["TARVELNOST_API"] = panel.base();
    options.input = input;
    return testing::runCli(args, options);
  }
  // A failed load is recorded as a test failure and yields a default config, so the field checks
  // that follow fail readably instead of reading an empty result.
  config stored() {
    auto loaded = loadConfig(home.file("config.json"));
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded.ok() ? *loaded : config{};
  }
  // A negative mode is taken as the file being absent; the refusal tests use it to show that
  // nothing was saved.
  bool configWritten() { return testing::fileMode(home.file("config.json")) >= 0; }

  // The single demo account has a space inside its password, which lets the cases check that inner
  // spaces reach the panel intact.
  DemoPanel panel{{"--account", "user@example.com:pass word"}};
  TempDir home;
};

TEST_F(LoginCliTest, WithArguments) {
  // The e-mail argument has spaces around it and still logs in; the stored e-mail checked below
  // has them removed.
  RunResult r = cli({"login", "-no-start", "  user@example.com ", "pass word"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(kLoggedIn)) << r.out;
  EXPECT_EQ(r.err, "");
  config cfg = stored();
  EXPECT_EQ(cfg.Email, "user@example.com");
  EXPECT_TRUE(cfg.Token.starts_with("Bearer ")) << cfg.Token;
  EXPECT_EQ(cfg.APIBaseURL, panel.base());
  // The raw file is searched as text: neither the Bearer prefix nor the password may appear in it.
  std::string raw = testing::readText(home.file("config.json"));
  EXPECT_EQ(raw.find("Bearer"), std::string::npos) << "the token is stored sealed";
  EXPECT_EQ(raw.find("pass word"), std::string::npos);
}

// Piped input: the password loses its surrounding spaces and a CRLF ending, a last line without a
// newline still counts, and only the first line is read as the password. Each prompt prints
// without echoed input, and a newline follows the password prompt.
TEST_F(LoginCliTest, PromptsReadPipedLines) {
  struct Case {
    std::vector<std::string> args;
    std::string input, wantOut;
  } cases[] = {
      {{"login", "-no-start"}, "user@example.com\n  pass word  \n", "邮箱: 密码: \n"},
      {{"login", "-no-start"}, "user@example.com\r\npass word", "邮箱: 密码: \n"},
      {{"login", "-no-start", "user@example.com"}, "pass word\nignored\n", "密码: \n"},
  };
  for (const auto& c : cases) {
    RunResult r = cli(c.args, c.input);
    EXPECT_EQ(r.status, 0) << c.input << r.err;
    EXPECT_TRUE(r.out.starts_with(c.wantOut + kLoggedIn)) << c.input << r.out;
    EXPECT_EQ(r.err, "") << "echo handling fails silently without a terminal";
  }
}

// Every case fails before the panel is contacted, since no output holds the connecting line; blank
// values and flag parser errors all exit with status 1.
TEST_F(LoginCliTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string input, wantOut, wantErr;
  } cases[] = {
      {{"login", "   "}, "", "", "错误: 邮箱不能为空\n"},
      {{"login"}, "", "邮箱: ", "错误: 邮箱不能为空\n"},
      {{"login"}, " \nsecret\n", "邮箱: ", "错误: 邮箱不能为空\n"},
      {{"login", "user@example.com"}, "   \n", "密码: \n", "错误: 密码不能为空\n"},
      {{"login", "user@example.com", ""}, "", "", "错误: 密码不能为空\n"},
      {{"login", "-bogus"}, "", "", "错误: flag provided but not defined: -bogus\n"},
      {{"login", "-h"}, "", "", "错误: flag: help requested\n"},
      {{"login", "--api"}, "", "", "错误: flag needs an argument: -api\n"},
      {{"login", "-no-start=maybe", "a"}, "", "",
       "错误: invalid boolean value \"maybe\" for -no-start: parse error\n"},
  };
  for (const auto& c : cases) {
    RunResult r = cli(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.wantErr;
    EXPECT_EQ(r.out, c.wantOut) << c.wantErr;
    EXPECT_EQ(r.err, c.wantErr);
  }
  // Across all nine cases config.json is never created.
  EXPECT_FALSE(configWritten());
}

// Three spellings that must all log in: single dashes, double dashes with `=`, and `--` ending the
// flags, after which a surplus argument is ignored.
TEST_F(LoginCliTest, FlagForms) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"login", "-no-start", "user@example.com", "pass word"},
        {"login", "--no-start=true", "--api", "http://127.0.0.1:9", "user@example.com", "pass word"},
        {"login", "-api=http://127.0.0.1:9", "-no-start", "--", "user@example.com", "pass word", "extra"}}) {
    RunResult r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(kLoggedIn)) << r.out;
  }
  // Two of the runs pass -api with a local address of their own, yet they log in and store the
  // demo panel's address.
  EXPECT_EQ(stored().APIBaseURL, panel.base()) << "TARVELNOST_API wins over -api";
}

// Each refusal prints the connecting line before the panel answers HTTP 400, and none of them
// creates config.json.
TEST_F(LoginCliTest, PanelRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      // A flag after the e-mail is the password.
      {{"login", "user@example.com", "-no-start"}, "错误: 服务器响应异常: HTTP 400\n"},
      // A password argument is sent with its spaces.
      {{"login", "user@example.com", " pass word"}, "错误: 服务器响应异常: HTTP 400\n"},
      {{"login", "nobody@example.com", "pass word"}, "错误: 服务器响应异常: HTTP 400\n"},
  };
  for (const auto& c : cases) {
    RunResult r = cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "正在连接服务器...\n");
    EXPECT_EQ(r.err, c.wantErr);
  }
  EXPECT_FALSE(configWritten());
}

TEST_F(LoginCliTest, LogoutForgetsTheAccountOnly) {
  ASSERT_EQ(cli({"login", "-no-start", "user@example.com", "pass word"}).status, 0);
  // The login must have stored a subscription address, so its emptiness after logout shows that
  // logout cleared it.
  ASSERT_FALSE(stored().SubscribeURL.empty());
  RunResult r = cli({"logout", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  config cfg = stored();
  EXPECT_EQ(cfg.Email, "");
  EXPECT_EQ(cfg.Token, "");
  // Concatenating the three fields checks in one comparison that each of them is empty.
  EXPECT_EQ(cfg.SubscribeURL + cfg.ClientToken + cfg.PlanName, "");
  EXPECT_EQ(cfg.APIBaseURL, panel.base());
  EXPECT_TRUE(fileExists(home.file("profile.yaml.enc"))) << "the profile stays";
}

TEST_F(LoginCliTest, ApiCommand) {
  RunOptions noEnv;
  noEnv.env["TARVELNOST_HOME"] = home.path();
  // With TARVELNOST_API cleared the program has no address but what config.json holds, which
  // starts empty.
  noEnv.env["TARVELNOST_API"] = std::nullopt;
  RunResult r = testing::runCli({"api"}, noEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "API: 未设置\n");
  r = testing::runCli({"api", "nonsense"}, noEnv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 用法: tarvelnost-cli api [status|refresh]\n");

  // refresh runs with the environment address; the status run that follows has none, so the
  // address it prints must have been saved by refresh. Extra words after status are ignored.
  r = cli({"api", "refresh"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "当前 API: " + panel.base() + "\n");
  r = testing::runCli({"api", "status", "more"}, noEnv);
  EXPECT_EQ(r.out, "API: " + panel.base() + "\n");
}

TEST(LoginNetworkTest, UnresolvableHostName) {
  // In a network namespace of its own the program has no route to any
  // name server, so the lookup fails at once and nothing leaves the host.
  auto unshare = sys().lookPath("unshare");
  // unshare -rn gives the child new user and network namespaces; the probe with `true` skips the
  // test where unprivileged namespaces are unavailable.
  if (!unshare || testing::runProgram({*unshare, "-rn", "true"}).status != 0) {
    GTEST_SKIP() << "no unprivileged network namespace here";
  }
  TempDir home;
  RunOptions options;
  options.env["TARVELNOST_HOME"] = home.path();
  // The .invalid name never resolves, so the failure comes from the lookup and is reported with
  // the connection message.
  options.env["TARVELNOST_API"] = "http://panel.invalid";
  RunResult r = testing::runProgram(
      {*unshare, "-rn", testing::builtPath("tarvelnost-cli"), "login", "a@example.com", "pw"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 暂时无法连接服务器，请检查网络或稍后重试\n");
}

// login in process against a panel whose login reply each case chooses.
class LoginTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so fake exists before seam installs it, and cfg and
  // dir exist before ctx takes them.
  LoginTest() : seam(fake), ctx(cfg, pathsIn(dir)) {
    ctx.api.timeoutMs = 5000;
    ctx.api.discovery = DiscoverySettings{{}, std::string(16, 'k'), "old.example"};
  }
  static paths pathsIn(const TempDir& d) {
    paths p;
    p.home = d.path();
    p.configFile = d.file("config.json");
    return p;
  }
  // Starts a panel whose login answers `status` and `reply`, recording the
  // request body.
  void startPanel(int status, std::string reply) {
    // Guest config requests get an empty success document; the login handler records the body
    // under mu because it runs on the server's thread while the test reads body afterwards.
    http.server.Get("/api/v1/guest/comm/config", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"success","data":{}})", "application/json");
    });
    http.server.Post("/api/v1/passport/auth/login", [this, status, reply](const httplib::Request& req,
                                                                          httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      body = req.body;
      res.status = status;
      res.set_content(reply, "application/json");
    });
    http.start();
    // The fake environment's TARVELNOST_API sends the in-process command to this server.
    fake.env["TARVELNOST_API"] = http.url();
  }
  // Runs login with -no-start in front. The subscription refresh that
  // follows a login fails against this panel; the login proper is judged by
  // its output and by what it stored.
  Error login(const Args& args) {
    // -no-start goes first, since after a positional argument a flag is taken as the password, as
    // PanelRefusals shows.
    Args withFlag = {"-no-start"};
    withFlag.insert(withFlag.end(), args.begin(), args.end());
    ::testing::internal::CaptureStdout();
    Error e = loginCommand(ctx, withFlag);
    // Only standard output is captured; loginCommand's error comes back as the return value.
    out = ::testing::internal::GetCapturedStdout();
    return e;
  }

  NoProxyEnvironment noProxies;
  FakeSystem fake;
  ScopedSystem seam;
  TempDir dir;
  config cfg;
  commandContext ctx;
  LoopbackHttp http;
  std::mutex mu;
  std::string body;
  std::string out;
};

struct TokenCase {
  int status;
  std::string reply;
  std::string wantToken;  // empty: wantError
  std::string wantError;
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.status << " " << c.reply; }
};

class LoginTokenTest : public LoginTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(LoginTokenTest, Reply) {
  const TokenCase& c = GetParam();
  startPanel(c.status, c.reply);
  // An old account is stored first, so failing cases can show it stays untouched.
  cfg.Email = "old@example.com";
  cfg.Token = "Bearer old";
  Error e = login({"new@example.com", " pass "});
  {
    std::lock_guard<std::mutex> lock(mu);
    // The body must hold the e-mail and the password with its spaces, in that key order.
    EXPECT_EQ(body, R"({"email":"new@example.com","password":" pass "})");
  }
  if (c.wantToken.empty()) {
    EXPECT_EQ(e.text(), c.wantError);
    EXPECT_EQ(cfg.Email, "old@example.com");
    EXPECT_EQ(cfg.Token, "Bearer old");
    EXPECT_EQ(out, "正在连接服务器...\n");
    return;
  }
  EXPECT_TRUE(out.starts_with("正在连接服务器...\n登录成功: new@example.com\n")) << out << e.text();
  EXPECT_EQ(cfg.Token, c.wantToken);
  EXPECT_EQ(cfg.Email, "new@example.com");
  // Reloading the file shows the token was saved to disk, not only set in memory.
  auto disk = loadConfig(ctx.paths.configFile);
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->Token, c.wantToken);
}

// Token rules shown by the cases: data.auth_data comes before data.token, which comes before the
// top-level fields; blank strings and non-string values are skipped and a top-level token is
// trimmed; a value starting with bearer and a space, in any case, is kept, while "Bearer" alone or
// "Bearerxyz" gets the prefix added. Without a token the reply's msg or message is the error, a
// non-200 status reports only the HTTP code, and control characters in a token refuse the save.
INSTANTIATE_TEST_SUITE_P(
    Replies, LoginTokenTest,
    ::testing::Values(
        TokenCase{200, R"({"data":{"auth_data":"Bearer abc","token":"t"}})", "Bearer abc", ""},
        TokenCase{200, R"({"data":{"token":"tok"},"auth_data":"Bearer top"})", "Bearer tok", ""},
        TokenCase{200, R"({"token":"plain"})", "Bearer plain", ""},
        TokenCase{200, R"({"data":{"auth_data":"bearer low"}})", "bearer low", ""},
        TokenCase{200, R"({"data":{"auth_data":"BEARER UP"}})", "BEARER UP", ""},
        TokenCase{200, R"({"data":{"auth_data":"Bearer"}})", "Bearer Bearer", ""},
        TokenCase{200, R"({"data":{"auth_data":"Bearerxyz"}})", "Bearer Bearerxyz", ""},
        TokenCase{200, R"({"data":{"auth_data":"  ","token":5},"token":" t2 "})", "Bearer t2", ""},
        TokenCase{200, R"({"data":["x"],"auth_data":"top"})", "Bearer top", ""},
        TokenCase{200, R"({"status":"success","data":{}})", "", "登录成功但未返回 token"},
        TokenCase{200, R"({"status":"success","msg":"账户未激活","data":{}})", "", "账户未激活"},
        TokenCase{200, R"({"status":"fail","message":"密码错误"})", "", "密码错误"},
        TokenCase{200, "null", "", "登录成功但未返回 token"},
        TokenCase{422, R"({"message":"邮箱格式不正确"})", "", "服务器响应异常: HTTP 422"},
        // A token that would write header fields of its own is never stored.
        TokenCase{200, R"({"data":{"auth_data":"Bearer a\r\nX-Injected: 1"}})", "",
                  "服务器返回的 token 含有控制字符，已拒绝保存"},
        TokenCase{200, R"({"data":{"token":"t\u0000x"}})", "",
                  "服务器返回的 token 含有控制字符，已拒绝保存"},
        // The panel's message reaches the terminal without escapes.
        TokenCase{200, R"({"status":"fail","message":"密码错误\u001b]0;x\u0007"})", "",
                  "密码错误\uFFFD]0;x\uFFFD"}));

TEST_F(LoginTest, ApiFlagIsTheLastCandidate) {
  startPanel(200, R"({"data":{"auth_data":"Bearer a"}})");
  // Without the environment address, -api is the only way to the panel while discovery finds
  // nothing.
  fake.env.erase("TARVELNOST_API");
  // A bootstrap that answers 404 with an empty body, so discovery yields no address.
  Bootstrap nothing("", 404);
  ctx.api.discovery.bootstrapURLs = {nothing.url()};
  (void)login({"-api", http.url() + "/", "a@example.com", "pw"});
  EXPECT_NE(out.find("登录成功: a@example.com"), std::string::npos) << out;
  // The trailing slash given to -api is dropped from the stored address.
  EXPECT_EQ(cfg.APIBaseURL, http.url());

  // A healthy address of the remote configuration takes precedence.
  auto listed = Candidate::good();
  Bootstrap doc(json{{"urls", {listed->url()}}}.dump());
  ctx.api.discovery.bootstrapURLs = {doc.url()};
  // The listed address replaces the -api one even though the login then fails there.
  Error e = login({"--api=" + http.url(), "a@example.com", "pw"});
  EXPECT_EQ(cfg.APIBaseURL, listed->url());
  EXPECT_EQ(e.text(), "服务器响应异常: HTTP 404") << "the listed panel has no login";

  // An unusable -api address empties the stored one.
  ctx.api.discovery.bootstrapURLs = {nothing.url()};
  // Clearing the cached remote document keeps the earlier listing from supplying an address.
  cfg.RemoteConfigText.clear();
  EXPECT_EQ(login({"-api", "ftp://x.example", "a@example.com", "pw"}).text(), "暂时无法获取服务器线路");
  // The stored address is emptied rather than kept from the previous login.
  EXPECT_EQ(cfg.APIBaseURL, "");
}

TEST_F(LoginTest, LogoutKeepsEverythingElse) {
  cfg.Email = "a@example.com";
  cfg.Token = "Bearer t";
  cfg.SubscribeURL = "https://p.example/s/x";
  cfg.ClientToken = "x";
  cfg.PlanName = "标准";
  cfg.APIBaseURL = "https://api.example";
  cfg.NodeHostRewrite = {{"a.example", "b.example"}};
  cfg.LastSubscriptionHeader = "upload=1";
  cfg.CorePID = 42;
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(logoutCommand(ctx, {}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto disk = loadConfig(ctx.paths.configFile);
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->Email + disk->Token + disk->SubscribeURL + disk->ClientToken + disk->PlanName, "");
  // The address, host rewrites, last subscription header and core PID all survive logout.
  EXPECT_EQ(disk->APIBaseURL, "https://api.example");
  EXPECT_EQ(disk->NodeHostRewrite.size(), 1u);
  EXPECT_EQ(disk->LastSubscriptionHeader, "upload=1");
  EXPECT_EQ(disk->CorePID, 42);
}

// The `api` command, in process.
class ApiCommandTest : public LoginTest {
 protected:
  // A remote configuration document listing `urls` as panel addresses.
  static std::string listing(const std::vector<std::string>& urls) {
    // The document also carries one node host rewrite entry beside the addresses.
    return json{{"urls", urls}, {"node_host_rewrite", {{"n1.example", "m1.example"}}}}.dump();
  }
  config saved() {
    auto loaded = loadConfig(dir.file("config.json"));
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : config{};
  }
  bool savedFileExists() { return testing::fileMode(dir.file("config.json")) >= 0; }
};

TEST_F(ApiCommandTest, Words) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(apiCommand(ctx, {}));
  cfg.APIBaseURL = "https://a.example";
  // Only the first word decides: status followed by refresh still just shows the address.
  EXPECT_FALSE(apiCommand(ctx, {"status", "refresh"}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "API: 未设置\nAPI: https://a.example\n");
  // Words match exactly and by case, and an unknown first word fails even when a valid word
  // follows it.
  for (const Args& args : {Args{"Refresh"}, Args{""}, Args{"statu"}, Args{"bogus", "status"}}) {
    EXPECT_EQ(apiCommand(ctx, args).text(), "用法: tarvelnost-cli api [status|refresh]");
  }
  // Showing the status never writes config.json.
  EXPECT_FALSE(savedFileExists());
}

TEST_F(ApiCommandTest, RefreshSavesAndShows) {
  auto panel = Candidate::good();
  Bootstrap boot(listing({panel->url()}));
  ctx.api.discovery.bootstrapURLs = {boot.url()};
  // A stale stored address must be replaced by the panel the listing names.
  cfg.APIBaseURL = "https://stale.example";
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(apiCommand(ctx, {"refresh"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "当前 API: " + panel->url() + "\n");
  EXPECT_EQ(saved().APIBaseURL, panel->url());
  // The fetched remote document is kept in config.json along with the address.
  EXPECT_FALSE(saved().RemoteConfigText.empty());

  Bootstrap none(R"({"urls":[]})");
  ctx.api.discovery.bootstrapURLs = {none.url()};
  // Both the address and the cached document are cleared, so an empty list leaves refresh with
  // nothing to fall back on.
  cfg.APIBaseURL.clear();
  cfg.RemoteConfigText.clear();
  EXPECT_EQ(apiCommand(ctx, {"refresh"}).text(), "暂时无法获取服务器线路");
}

// `account` adds the plan warnings on standard error; what it prints on
// standard output stays as it was.
TEST(AccountWarnings, OnStandardErrorOnly) {
  FakeSystem fake;
  fake.clock = 1798761600;  // 2027-01-01 00:00:00 UTC
  fake.zoneOffset = 8 * 3600;
  ScopedSystem seam(fake);
  TempDir dir;
  config cfg;
  cfg.Email = "a@b.c";
  cfg.Token = "Bearer t";
  paths p;
  p.home = dir.path();
  p.configFile = dir.file("config.json");
  commandContext ctx(cfg, p);
  // Worked numbers: 9663676416 of 10737418240 bytes is 90.0%, 9.00 of 10.00 GiB with 1.0 GiB left;
  // expiry 1799020800 minus clock 1798761600 is 259200 s, three days. The second header expires
  // 86400 s before the clock, so it warns that the plan has expired, and --json leaves standard
  // output unchecked. The last two headers lead to no warnings.
  struct Case {
    std::string header;
    Args args;
    std::string out;  // how standard output starts
    std::string err;
  } cases[] = {
      {"upload=0; download=9663676416; total=10737418240; expire=1799020800", {},
       "账号: a@b.c\n套餐: 未知\n已用流量: 9.00 GiB / 10.00 GiB (90.0%)\n到期时间: ",
       "警告: 流量已用 90%（剩余 1.0 GiB）\n警告: 套餐将于 2027-01-04 到期（剩 3 天）\n"},
      {"upload=1; download=2; total=10737418240; expire=1798675200", {"--json"}, "",
       "警告: 套餐已于 2026-12-31 到期\n"},
      {"upload=1; download=2; total=10737418240", {}, "", ""},
      {"", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The same context serves every case; only the stored header changes between runs.
    cfg.LastSubscriptionHeader = c.header;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Error err = accountCommand(ctx, c.args);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string warned = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(out.starts_with(c.out)) << out;
    // No warning may reach standard output, whatever the arguments.
    EXPECT_EQ(out.find("警告"), std::string::npos);
    EXPECT_EQ(warned, c.err);
  }
}

}  // namespace
}  // namespace tarvelnost
