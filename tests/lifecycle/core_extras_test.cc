// The core beyond start and stop, end to end: a mixed port another program
// holds, `logs -f` across a restart that recreates the log, and
// `update --reload` reaching the running core (the demo panel serves the
// subscription).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/lifecycle/core_fixture.h"
#include "tests/support/peers.h"

namespace tarvelnost::testing {
namespace {

// Polls (bounded) until `done` holds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    ::usleep(50000);
  }
  return done();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(CoreTest, StartWarnsWhenAnotherProgramHoldsTheMixedPort) {
  // Served by the core: no warning.
  RunResult free = cli({"start", "--no-tun"});
  ASSERT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(free.out.find("警告"), std::string::npos) << free.out;
  pid_t first = static_cast<pid_t>(savedConfig().CorePID);
  ASSERT_EQ(cli({"stop"}).status, 0);
  ASSERT_TRUE(waitGone(first));

  // A listener that accepts connections but never answers holds the port.
  retryTakenPorts_ = false;
  auto holder = std::make_unique<LoopbackListener>(mixedPort_, 8);
  ASSERT_GE(holder->fd(), 0);

  RunResult r = cli({"start", "--no-tun"});
  holder.reset();
  EXPECT_EQ(r.status, 0) << r.err;
  std::string port = std::to_string(mixedPort_);
  EXPECT_EQ(r.out.rfind("核心已启动，PID: ", 0), 0u) << r.out;
  const std::string warning = "警告: 代理端口 127.0.0.1:" + port +
                              " 不可用（可能被其他程序占用），核心和控制接口照常运行；核心日志: ";
  size_t at = r.out.find(warning);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string tail = r.out.substr(at + warning.size());
  EXPECT_NE(tail.find("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" + port +
                      ": bind: address already in use"),
            std::string::npos)
      << tail;
  EXPECT_EQ(count(tail, "\n"), 1u) << "one line, the last one";
  // The core runs and its controller answers.
  EXPECT_NE(get("/version").find("version"), std::string::npos);
}

TEST_F(CoreTest, LogsFollowAcrossARestartThatRecreatesTheLog) {
  pid_t first = startCore();
  const std::string log = home() + "/core.log";
  const std::string out = dir_.path() + "/helper.log";
  spawnHelper({"/usr/bin/env", "TARVELNOST_HOME=" + home(), builtPath("tarvelnost-cli"), "logs",
               "-n", "1", "-f"});
  auto printed = [&] { return readText(out); };
  { std::ofstream(log, std::ios::app) << "marker before\n"; }
  ASSERT_TRUE(eventually([&] { return printed().find("marker before\n") != std::string::npos; }))
      << printed();

  ASSERT_EQ(cli({"stop"}).status, 0);
  ASSERT_TRUE(waitGone(first));
  ASSERT_EQ(::unlink(log.c_str()), 0);
  startCore();
  { std::ofstream(log, std::ios::app) << "marker after\n"; }
  ASSERT_TRUE(eventually([&] { return printed().find("marker after\n") != std::string::npos; }))
      << printed();
  // The new file is read from its start: the second core's first lines too.
  std::string text = printed();
  std::string listening = "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixedPort_);
  EXPECT_NE(text.find(listening, text.find("marker before\n")), std::string::npos) << text;
  EXPECT_LT(text.find("marker before\n"), text.find("marker after\n"));
}

class ReloadTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    RunResult in = run({"login", "-no-start", "demo@example.com", "demo-password"});
    ASSERT_EQ(in.status, 0) << in.err;
  }
  RunResult run(const std::vector<std::string>& args, const EnvOverrides& env = {}) {
    EnvOverrides all = env;
    all["TARVELNOST_API"] = panel.base();
    return cli(args, all);
  }
  std::string updateLines() {
    RunResult r = run({"update"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  DemoPanel panel{{}};
};

TEST_F(ReloadTest, WithoutACoreTheUpdateStands) {
  std::string plain = updateLines();
  RunResult r = run({"update", "--reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain + "没有找到运行中的核心，新订阅将在核心下次启动时生效\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(::access((home() + "/runtime-config.yaml").c_str(), F_OK), 0);
}

TEST_F(ReloadTest, TheRunningCoreLoadsTheNewSubscriptionKeepingItsTun) {
  const std::string demoNode = "🇭🇰 香港 01 | SS";
  for (bool tun : {false, true}) {
    SCOPED_TRACE(tun ? "TUN on" : "TUN off");
    writeProfile(kSampleProfile);
    pid_t pid = startCore({{"STANDIN_TUN_OK", "1"}});
    const std::string runtime = home() + "/runtime-config.yaml";
    if (tun) {
      // The running core took over the system's traffic after its start.
      { std::ofstream(runtime, std::ios::app) << "tun:\n  enable: true\n"; }
      RunResult put = runProgram({"/usr/bin/curl", "-s", "--noproxy", "*", "-X", "PUT",
                                  "http://" + controller() + "/configs?force=true", "--data",
                                  nlohmann::json({{"path", runtime}}).dump()});
      ASSERT_EQ(put.status, 0);
    }
    ASSERT_EQ(nlohmann::json::parse(get("/configs"))["tun"]["enable"], tun);
    ASSERT_EQ(get("/proxies").find(demoNode), std::string::npos);

    RunResult r = run({"update", "--reload"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("订阅已更新: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - std::string("运行中的核心已载入新订阅\n").size()),
              "运行中的核心已载入新订阅\n");
    // The same core now runs the panel's nodes, with the TUN state it had.
    EXPECT_EQ(static_cast<pid_t>(savedConfig().CorePID), pid);
    EXPECT_NE(get("/proxies").find(demoNode), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(get("/configs"))["tun"]["enable"], tun);
    EXPECT_EQ(readText(runtime).find("tun:") != std::string::npos, tun);
    EXPECT_EQ(fileMode(runtime), 0600);

    ASSERT_EQ(cli({"stop"}).status, 0);
    ASSERT_TRUE(waitGone(pid));
  }
}

TEST_F(ReloadTest, AnUnrecordedCoreOfThisDirectoryIsFoundAndGivenAnAbsolutePath) {
  // The system service's core runs this data directory's profile on the
  // controller address but records no process id; the data directory is
  // named relative to the working directory.
  const std::string demoNode = "🇭🇰 香港 01 | SS";
  writeProfile(kSampleProfile);
  pid_t pid = startCore();
  config unrecorded = savedConfig();
  unrecorded.CorePID = 0;
  ASSERT_FALSE(saveConfig(home() + "/config.json", unrecorded));
  ASSERT_EQ(get("/proxies").find(demoNode), std::string::npos);

  RunOptions options;
  options.cwd = dir_.path();
  options.env = {{"TARVELNOST_HOME", "data"}, {"TARVELNOST_CORE", corePath()},
                 {"TARVELNOST_API", panel.base()}};
  RunResult r = runCli({"update", "--reload"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - std::string("运行中的核心已载入新订阅\n").size()),
            "运行中的核心已载入新订阅\n")
      << r.out;
  EXPECT_NE(get("/proxies").find(demoNode), std::string::npos);
  EXPECT_TRUE(processAlive(pid));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(waitGone(pid));
}

}  // namespace
}  // namespace tarvelnost::testing
