/*
 * Tests the login, logout and api commands at three levels: the built program run as a child
 * against the demo panel, loginCommand called in process against a loopback panel whose login
 * reply each case picks, and reading typed input through readPrompt and a pseudo-terminal. The
 * child-process fixture passes its data directory and panel address through environment variables.
 * The in-process fixture routes the environment through a FakeSystem seam. Both judge a run by its
 * output, its exit status or error, and the config file it leaves. Failing cases also check that
 * no config was written or that the previous account is untouched.
 */
#include "util/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "config/config.h"
#include "provider/discovery.h"
#include "tests/provider/peers.h"
#include "tests/support/fake_system.h"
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
  // Every run in one test shares the fixture's home directory, so a later call sees what an
  // earlier one stored, as logout does after login; `input` becomes the child's standard input.
  RunResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions options;
    options.env["TARVELNOST_HOME"] = home.path();
    options.env["TARVELNOST_API"] = panel.base();
    options.input = input;
    return testing::runCli(args, options);
  }
  // On a load failure this records a non-fatal failure and returns a default config, so the
  // caller's field checks still run and fail with readable values.
  config stored() {
    auto loaded = loadConfig(home.file("config.json"));
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded.ok() ? *loaded : config{};
  }
  // Counts config.json as written when fileMode gives a non-negative value.
  bool configWritten() { return testing::fileMode(home.file("config.json")) >= 0; }

  // The one account's password holds an inner space, so the tests can tell a trimmed or split
  // password from the one sent.
  DemoPanel panel{{"--account", "user@example.com:pass word"}};
  TempDir home;
};

TEST_F(LoginCliTest, WithArguments) {
  // The e-mail argument carries surrounding spaces that the stored Email no longer has, while the
  // password keeps its inner space.
  RunResult r = cli({"login", "-no-start", "  user@example.com ", "pass word"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(kLoggedIn)) << r.out;
  EXPECT_EQ(r.err, "");
  config cfg = stored();
  EXPECT_EQ(cfg.Email, "user@example.com");
  EXPECT_TRUE(cfg.Token.starts_with("Bearer ")) << cfg.Token;
  EXPECT_EQ(cfg.APIBaseURL, panel.base());
  std::string raw = testing::readText(home.file("config.json"));
  // The loaded config holds a Bearer token, yet neither it nor the password appears in the file's
  // raw text.
  EXPECT_EQ(raw.find("Bearer"), std::string::npos) << "the token is stored sealed";
  EXPECT_EQ(raw.find("pass word"), std::string::npos);
}

// Piped lines lose surrounding spaces and a trailing CR, and a last line without a newline still
// counts. When the e-mail is an argument, only the password prompt is shown and the next line is
// never read. A newline follows the password prompt in every case.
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

// Each case exits with status 1 before the panel is contacted: the output holds at most the
// prompts, never the connecting line. Blank e-mail or password, whether from an argument, an empty
// stdin or a blank line, and every flag parse error, all take this path.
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
  // Checked once after all cases, so a config written by any one of them fails the test.
  EXPECT_FALSE(configWritten());
}

TEST_F(LoginCliTest, FlagForms) {
  // Single and double dashes, "=value" and separate values, and "--" ending the flags are all
  // accepted, and a surplus positional argument is ignored. The -api address is a closed local
  // port, yet each login succeeds against the panel.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"login", "-no-start", "user@example.com", "pass word"},
        {"login", "--no-start=true", "--api", "http://127.0.0.1:9", "user@example.com", "pass word"},
        {"login", "-api=http://127.0.0.1:9", "-no-start", "--", "user@example.com", "pass word", "extra"}}) {
    RunResult r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(kLoggedIn)) << r.out;
  }
  EXPECT_EQ(stored().APIBaseURL, panel.base()) << "TARVELNOST_API wins over -api";
}

// Each case reaches the panel, since the connecting line is printed, and the panel refuses it with
// HTTP 400.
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

// The extra "ignored" argument to logout is accepted. The account and subscription fields are
// emptied, while the API address and the encrypted profile file survive.
TEST_F(LoginCliTest, LogoutForgetsTheAccountOnly) {
  ASSERT_EQ(cli({"login", "-no-start", "user@example.com", "pass word"}).status, 0);
  ASSERT_FALSE(stored().SubscribeURL.empty());
  RunResult r = cli({"logout", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  config cfg = stored();
  EXPECT_EQ(cfg.Email, "");
  EXPECT_EQ(cfg.Token, "");
  EXPECT_EQ(cfg.SubscribeURL + cfg.ClientToken + cfg.PlanName, "");
  EXPECT_EQ(cfg.APIBaseURL, panel.base());
  EXPECT_TRUE(fileExists(home.file("profile.yaml.enc"))) << "the profile stays";
}

// noEnv keeps the home directory but passes TARVELNOST_API as nullopt, so the first status reports
// the unset address. After "api refresh" runs with the variable set, a status run without it
// prints the panel's address, so refresh stored it. Trailing words after "status" are ignored.
TEST_F(LoginCliTest, ApiCommand) {
  RunOptions noEnv;
  noEnv.env["TARVELNOST_HOME"] = home.path();
  noEnv.env["TARVELNOST_API"] = std::nullopt;
  RunResult r = testing::runCli({"api"}, noEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "API: 未设置\n");
  r = testing::runCli({"api", "nonsense"}, noEnv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 用法: tarvelnost-cli api [status|refresh]\n");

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
  // Skips unless `unshare -rn true` runs, meaning an unprivileged user and network namespace can
  // be made.
  if (!unshare || testing::runProgram({*unshare, "-rn", "true"}).status != 0) {
    GTEST_SKIP() << "no unprivileged network namespace here";
  }
  TempDir home;
  RunOptions options;
  options.env["TARVELNOST_HOME"] = home.path();
  options.env["TARVELNOST_API"] = "http://panel.invalid";
  RunResult r = testing::runProgram(
      {*unshare, "-rn", testing::builtPath("tarvelnost-cli"), "login", "a@example.com", "pw"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 暂时无法连接服务器，请检查网络或稍后重试\n");
}

// login in process against a panel whose login reply each case chooses.
class LoginTest : public ::testing::Test {
 protected:
  // The seam installs `fake` for the fixture's lifetime, so the commands read the environment,
  // clock and host name from it. ctx uses a temporary home directory and fixed discovery settings
  // with a 5 s timeout.
  LoginTest() : seam(fake), ctx(cfg, pathsIn(dir)) {
    ctx.api.timeoutMs = 5000;
    ctx.api.discovery = DiscoverySettings{{}, std::string(16, 'k'), "old.example"};
  }
  // Only the home directory and config file are set; other path fields keep their defaults.
  static paths pathsIn(const TempDir& d) {
    paths p;
    p.home = d.path();
    p.configFile = d.file("config.json");
    return p;
  }
  // Starts a panel whose login answers `status` and `reply`, recording the
  // request body.
  void startPanel(int status, std::string reply) {
    // The health check answers success, which lets this server pass as a usable panel address.
    http.server.Get("/api/v1/guest/comm/config", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"success","data":{}})", "application/json");
    });
    // Runs on the server thread, so the recorded body is guarded by `mu` and read under the same
    // lock.
    http.server.Post("/api/v1/passport/auth/login", [this, status, reply](const httplib::Request& req,
                                                                          httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      body = req.body;
      res.status = status;
      res.set_content(reply, "application/json");
    });
    http.start();
    // The command reads this variable through the seam, not from the real process environment.
    fake.env["TARVELNOST_API"] = http.url();
  }
  // Runs login with -no-start in front. The subscription refresh that
  // follows a login fails against this panel; the login proper is judged by
  // its output and by what it stored.
  Error login(const Args& args) {
    // -no-start goes first so that the caller's arguments, including flags, follow it unchanged.
    Args withFlag = {"-no-start"};
    withFlag.insert(withFlag.end(), args.begin(), args.end());
    ::testing::internal::CaptureStdout();
    Error e = loginCommand(ctx, withFlag);
    out = ::testing::internal::GetCapturedStdout();
    return e;
  }

  // Declared first, so the proxy variables are cleared before any request and restored only after
  // every other member is gone. `fake` precedes `seam`, and `dir` and `cfg` precede `ctx`, because
  // their initializers use them.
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

// An empty wantToken means the case expects failure with wantError. PrintTo lets gtest show the
// status and reply of a failing case.
struct TokenCase {
  int status;
  std::string reply;
  std::string wantToken;  // empty: wantError
  std::string wantError;
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.status << " " << c.reply; }
};

class LoginTokenTest : public LoginTest, public ::testing::WithParamInterface<TokenCase> {};

// The old account is set first so that failing cases can prove it was left as it was. The request
// body must carry the password with its spaces.
TEST_P(LoginTokenTest, Reply) {
  const TokenCase& c = GetParam();
  startPanel(c.status, c.reply);
  cfg.Email = "old@example.com";
  cfg.Token = "Bearer old";
  Error e = login({"new@example.com", " pass "});
  {
    std::lock_guard<std::mutex> lock(mu);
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
  auto disk = loadConfig(ctx.paths.configFile);
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk->Token, c.wantToken);
}

// Traced order: data.auth_data, then data.token, then the top-level auth_data and token. Blank or
// non-string values are skipped, and an array in "data" is passed over. A value already starting
// with "Bearer " in any case is kept; otherwise "Bearer " is prefixed, even to "Bearer" and
// "Bearerxyz". Without a token, msg or message is the error. A non-200 status reports only its
// code. Tokens with control characters are refused, and ESC and BEL in a message become U+FFFD.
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
  fake.env.erase("TARVELNOST_API");
  // A bootstrap that answers 404 lists no addresses, leaving the -api value as the only candidate;
  // its trailing slash is dropped before storing.
  Bootstrap nothing("", 404);
  ctx.api.discovery.bootstrapURLs = {nothing.url()};
  (void)login({"-api", http.url() + "/", "a@example.com", "pw"});
  EXPECT_NE(out.find("登录成功: a@example.com"), std::string::npos) << out;
  EXPECT_EQ(cfg.APIBaseURL, http.url());

  // A healthy address of the remote configuration takes precedence.
  auto listed = Candidate::good();
  // The listed candidate answers the health check, so it is stored instead of --api. It has no
  // login route, hence the 404.
  Bootstrap doc(json{{"urls", {listed->url()}}}.dump());
  ctx.api.discovery.bootstrapURLs = {doc.url()};
  Error e = login({"--api=" + http.url(), "a@example.com", "pw"});
  EXPECT_EQ(cfg.APIBaseURL, listed->url());
  EXPECT_EQ(e.text(), "服务器响应异常: HTTP 404") << "the listed panel has no login";

  // An unusable -api address empties the stored one.
  ctx.api.discovery.bootstrapURLs = {nothing.url()};
  // With no listed address and an ftp URL as the only candidate, login fails and APIBaseURL is
  // emptied rather than kept.
  cfg.RemoteConfigText.clear();
  EXPECT_EQ(login({"-api", "ftp://x.example", "a@example.com", "pw"}).text(), "暂时无法获取服务器线路");
  EXPECT_EQ(cfg.APIBaseURL, "");
}

// In process, logout prints nothing and writes the config to disk. Only the e-mail, token,
// subscription link, client token and plan name are emptied.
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
  EXPECT_EQ(disk->APIBaseURL, "https://api.example");
  EXPECT_EQ(disk->NodeHostRewrite.size(), 1u);
  EXPECT_EQ(disk->LastSubscriptionHeader, "upload=1");
  EXPECT_EQ(disk->CorePID, 42);
}

// Standard input replaced by a pipe holding `input` for the scope.
class StdinFrom {
 public:
  // The whole input is written before anything reads it, so it must fit in the pipe's buffer.
  // Closing the write end lets readers see end of file once the input is used up.
  explicit StdinFrom(const std::string& input) {
    saved_ = ::dup(0);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    ::dup2(p[0], 0);
    ::close(p[0]);
  }
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Each call reads exactly one line, trimming spaces and a CR. Once input is exhausted, a call
// still succeeds with an empty string.
TEST(ReadPromptTest, OneLineAtATime) {
  StdinFrom in("  first line \nsecond\r\nlast without end");
  ::testing::internal::CaptureStdout();
  auto a = readPrompt("一: ");
  auto b = readPrompt("二: ");
  auto c = readPrompt("三: ");
  auto d = readPrompt("四: ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "一: 二: 三: 四: ");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_EQ(*a, "first line");
  EXPECT_EQ(*b, "second");
  EXPECT_EQ(*c, "last without end");
  EXPECT_EQ(*d, "");
}

TEST(ReadPromptTest, UnreadableInput) {
  // open returns the lowest free descriptor, so closing 0 first puts the directory there. Standard
  // input is restored before the assertions, because a failed ASSERT would return early.
  int saved = ::dup(0);
  ::close(0);
  ::open("/", O_RDONLY | O_DIRECTORY);  // takes fd 0: reading it fails
  auto r = readPrompt("邮箱: ");
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "未读取到输入");
}

// The program on a pseudo-terminal, stopped at the password prompt.
class PasswordPromptTest : public ::testing::Test {
 protected:
  // The API address is a free port with nothing listening, so login fails after the password is
  // read. The argument and environment arrays are built before fork, so the child only calls
  // setsid, ioctl, dup2, execve and _exit. setsid gives the child a new session, which TIOCSCTTY
  // needs to make the slave its controlling terminal, so that Ctrl-C becomes SIGINT.
  void SetUp() override {
    if (!sys().lookPath("stty")) GTEST_SKIP() << "no stty";
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> env = {"TARVELNOST_HOME=" + home.path(),
                                    "TARVELNOST_API=http://127.0.0.1:" + std::to_string(testing::freePort()),
                                    "PATH=" + envOr("PATH"), "HOME=" + envOr("HOME")};
    std::vector<std::string> argv = {testing::builtPath("tarvelnost-cli"), "login", "a@example.com"};
    std::vector<char*> cenv, cargs;
    for (auto& s : env) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    for (auto& s : argv) cargs.push_back(s.data());
    cargs.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::execve(cargs[0], cargs.data(), cenv.data());
      ::_exit(127);
    }
    ASSERT_TRUE(readUntil("密码: ")) << output;
  }
  void TearDown() override {
    // With WNOHANG, waitpid returns 0 only while the child still runs; only then is it killed and
    // reaped.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Reads the terminal's output until `text` appears (30 s at most).
  bool readUntil(const std::string& text) {
    // The 100 ms poll wakes the loop often enough to check the deadline; end of file or a read
    // error ends the wait with false.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Collects only what is already buffered, without waiting, after the child has exited.
  void drain() {
    pollfd p{master, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads the slave's modes, which are the terminal settings the child shares.
  bool echoOn() {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  int waitExit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Clearing pid keeps TearDown from waiting for a child already reaped.
    pid = -1;
    return status;
  }

  TempDir home;
  int master = -1, slave = -1;
  pid_t pid = -1;
  std::string output;
};

// Echo is off at the prompt, and the typed secret never comes back through the terminal. The
// connecting line shows it was taken as the password, and the exit with 1 follows the failed
// connection. Echo is on again afterwards.
TEST_F(PasswordPromptTest, TypedPasswordIsNotEchoedAndEchoReturns) {
  EXPECT_FALSE(echoOn());
  ASSERT_EQ(::write(master, "typed-secret\n", 13), 13);
  int status = waitExit();
  drain();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
  EXPECT_EQ(output.find("typed-secret"), std::string::npos) << output;
  EXPECT_NE(output.find("正在连接服务器..."), std::string::npos) << output;
  EXPECT_TRUE(echoOn());
}

TEST_F(PasswordPromptTest, InterruptRestoresEcho) {
  EXPECT_FALSE(echoOn());
  // The line discipline turns this byte into SIGINT for the foreground process; the child must die
  // by that signal and still leave echo on.
  ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl-C through the line discipline
  int status = waitExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(echoOn());
}

}  // namespace
}  // namespace tarvelnost
