// `proxy run`: the command replaces the program with the proxy variables
// set, so its exit status and streams are the command's; nothing runs
// without a core on the controller address.
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/commands.h"
#include "tests/support/peers.h"
#include "tests/support/testing.h"
#include "util/system.h"

namespace tarvelnost::testing {
namespace {

// Each test gets its own temp directory and a loopback HTTP server that plays the core. The CLI
// then runs as a child process with its data directory inside that temp directory.
class ProxyRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever answers /version on the controller address counts as the
    // core (a service's core has no process record to look at).
    core_.server.Get("/version", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"version\":\"test\"}", "application/json");
    });
    core_.start();
    // The configuration names the loopback server as controller and fixes mixed_port at 17890.
    // That port is the one every expected proxy variable below carries.
    writeConfig("127.0.0.1:" + std::to_string(core_.port()));
  }
  void writeConfig(const std::string& controller) {
    ::mkdir(home().c_str(), 0700);
    writeText(home() + "/config.json",
              nlohmann::json{{"controller", controller}, {"mixed_port", 17890}}.dump());
  }
  std::string home() const { return dir_.file("data"); }
  // Runs the CLI with TARVELNOST_HOME pointed at the test data directory and no value given for
  // TARVELNOST_API. The working directory is the temp directory, so the relative command paths
  // below resolve there, and `input` is fed to the child's stdin.
  RunResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions o;
    o.env = {{"TARVELNOST_HOME", home()}, {"TARVELNOST_API", std::nullopt}};
    o.input = input;
    o.cwd = dir_.path();
    return runCli(args, o);
  }

  TempDir dir_;
  LoopbackHttp core_;
};

// The shell prints only the proxy variables, sorted under the C locale so upper-case names come
// first. It then copies stdin, writes to stderr and exits 7. The CLI's status and both streams
// must be exactly these.
TEST_F(ProxyRunTest, TheCommandGetsTheVariablesTheStreamsAndTheLastWord) {
  RunResult r = cli({"proxy", "run", "--", "sh", "-c",
                     "env | grep -E '^(all|http|https|no|ALL|HTTP|HTTPS|NO)_(proxy|PROXY)=' | LC_ALL=C sort; cat; echo oops >&2; exit 7"},
                    "from stdin\n");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out,
            "ALL_PROXY=socks5h://127.0.0.1:17890\n"
            "HTTPS_PROXY=http://127.0.0.1:17890\n"
            "HTTP_PROXY=http://127.0.0.1:17890\n"
            "NO_PROXY=localhost,127.0.0.1,::1\n"
            "all_proxy=socks5h://127.0.0.1:17890\n"
            "http_proxy=http://127.0.0.1:17890\n"
            "https_proxy=http://127.0.0.1:17890\n"
            "no_proxy=localhost,127.0.0.1,::1\n"
            "from stdin\n");
  EXPECT_EQ(r.err, "oops\n");

  // Without "--" the first word that is not an option is the command; its
  // own options are its own.
  RunResult plain = cli({"proxy", "run", "sh", "-c", "exit 0", "--unset"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
}

// Statuses follow the shell convention: 127 when the command is not found (by PATH search or by
// relative path), and 126 when it exists but cannot be executed. Nothing is written to stdout.
TEST_F(ProxyRunTest, WhatCannotRunEndsAsAShellWould) {
  writeText(dir_.file("not-executable"), "#!/bin/sh\nexit 0\n", 0644);
  ::mkdir(dir_.file("a-directory").c_str(), 0755);
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string err;
  } cases[] = {
      {{"no-such-command-4f1d"}, 127, "错误: 找不到命令: no-such-command-4f1d\n"},
      {{"./no-such-file"}, 127, "错误: 找不到命令: ./no-such-file\n"},
      {{"./not-executable"}, 126, "错误: 无法执行命令 ./not-executable: Permission denied\n"},
      {{"./a-directory"}, 126, "错误: 无法执行命令 ./a-directory: Permission denied\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"proxy", "run", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    RunResult r = cli(args);
    EXPECT_EQ(r.status, c.status) << c.command[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Usage errors exit 1: no command, "--" with nothing after it, or an unknown option before the
  // command word.
  struct Usage {
    std::vector<std::string> args;
    std::string err;
  } usages[] = {
      {{"proxy", "run"}, "错误: 用法: tarvelnost-cli proxy run -- <命令> [参数...]\n"},
      {{"proxy", "run", "--"}, "错误: 用法: tarvelnost-cli proxy run -- <命令> [参数...]\n"},
      {{"proxy", "run", "-x", "true"}, "错误: flag provided but not defined: -x\n"},
  };
  for (const Usage& u : usages) {
    RunResult r = cli(u.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, u.err);
  }
}

// The controller points at a port with nothing listening, so the core check fails before any exec.
// The missing "ran" file shows touch never ran.
TEST_F(ProxyRunTest, NothingRunsWithoutACore) {
  writeConfig("127.0.0.1:" + std::to_string(freePort()));
  RunResult r = cli({"proxy", "run", "--", "touch", "ran"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误: 代理未运行，命令未执行: 核心控制接口不可用，请先执行 tarvelnost-cli start\n");
  EXPECT_EQ(fileMode(dir_.file("ran")), -1) << "the command ran";
}

// The exec through the seam: what the command would get, and each errno
// as the status a shell gives.
class ExecSystem : public RealSystem {
 public:
  int answer = ENOENT;
  std::vector<std::vector<std::string>> argvs, envs;
  // Records each call's argv and env and returns `answer` as though exec had failed with that
  // errno, so the test process is never replaced.
  int exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) override {
    argvs.push_back(argv);
    envs.push_back(env);
    return answer;
  }
};

// Runs proxyRun in process against the recording seam, once per errno, so the seam holds three
// recorded calls afterwards.
TEST_F(ProxyRunTest, TheSeamIsAskedOnceWithTheCommandAndTheVariables) {
  ExecSystem seam;
  ScopedSystem scoped(seam);
  config cfg;
  cfg.Controller = "127.0.0.1:" + std::to_string(core_.port());
  cfg.MixedPort = 7891;
  commandContext ctx(cfg, paths{});
  struct Case {
    int answer;
    int status;
    std::string text;
  } cases[] = {
      {ENOENT, 127, "找不到命令: curl"},
      {EACCES, 126, "无法执行命令 curl: Permission denied"},
      {ENOEXEC, 126, "无法执行命令 curl: Exec format error"},
  };
  for (const Case& c : cases) {
    seam.answer = c.answer;
    // Only the leading "--" is consumed; the second "--" reaches curl as an ordinary argument.
    Error err = proxyRun(ctx, {"--", "curl", "-I", "--", "x"});
    EXPECT_TRUE(err.is(ErrorKind::exitStatus, c.status)) << err.text();
    EXPECT_EQ(err.text(), c.text);
  }
  ASSERT_EQ(seam.argvs.size(), 3u);
  EXPECT_EQ(seam.argvs[0], (std::vector<std::string>{"curl", "-I", "--", "x"}));
  // The environment handed to exec is exactly these eight variables in this order. All are built
  // from MixedPort 7891, with socks5h for the all_proxy pair and a fixed loopback list for
  // no_proxy.
  EXPECT_EQ(seam.envs[0], (std::vector<std::string>{
                              "http_proxy=http://127.0.0.1:7891", "https_proxy=http://127.0.0.1:7891",
                              "all_proxy=socks5h://127.0.0.1:7891", "HTTP_PROXY=http://127.0.0.1:7891",
                              "HTTPS_PROXY=http://127.0.0.1:7891", "ALL_PROXY=socks5h://127.0.0.1:7891",
                              "no_proxy=localhost,127.0.0.1,::1", "NO_PROXY=localhost,127.0.0.1,::1"}));

  // No core: the seam is never asked.
  cfg.Controller = "127.0.0.1:" + std::to_string(freePort());
  // ctx sees this change to cfg, so the core check now fails and the recorded count stays at 3.
  Error err = proxyRun(ctx, {"curl"});
  EXPECT_TRUE(err.is(ErrorKind::controllerUnavailable)) << err.text();
  EXPECT_EQ(seam.argvs.size(), 3u);
}

}  // namespace
}  // namespace tarvelnost::testing
