// start, stop, restart and status, end to end against the stand-in core.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/lifecycle/core_fixture.h"
#include "util/fs.h"

namespace tarvelnost::testing {
namespace {

using LifecycleTest = CoreTest;

std::string startLines(pid_t pid, int mixedPort, const std::string& controller, bool tun) {
  return "核心已启动，PID: " + std::to_string(pid) + "\n" +
         "HTTP/SOCKS 代理: 127.0.0.1:" + std::to_string(mixedPort) + "\n" +
         (tun ? "系统流量接管: 已开启\n" : "系统流量接管: 未开启，浏览器和命令行需手动设置代理端口\n") +
         "本地 Web UI: http://" + controller + "/ui\n";
}

TEST_F(LifecycleTest, StartRunsTheCoreDetachedAndRecordsIt) {
  writeConfig({{"secret", "s3cret"}});
  RunResult r = cli({"start", "--no-tun"});
  ASSERT_EQ(r.status, 0) << r.err;
  config cfg = savedConfig();
  pid_t pid = static_cast<pid_t>(cfg.CorePID);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(r.out, startLines(pid, mixedPort_, controller(), false));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cfg.CorePath, corePath());

  // The eight arguments in order; the secret never on the command line.
  EXPECT_EQ(commandLineOf(pid),
            (std::vector<std::string>{corePath(), "-d", home(), "-f", home() + "/runtime-config.yaml",
                                      "-ext-ctl", controller(), "-secret", ""}));
  // Its own session, standard input the null device, output in core.log.
  EXPECT_EQ(::getsid(pid), pid);
  char link[256] = {};
  ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "/dev/null");
  EXPECT_EQ(fileMode(home() + "/core.log"), 0600);
  EXPECT_NE(readText(home() + "/core.log"), "");

  // The runtime profile is owner-only and carries the settings the core
  // was started with, the secret among them.
  EXPECT_EQ(fileMode(home() + "/runtime-config.yaml"), 0600);
  std::string runtime = readText(home() + "/runtime-config.yaml");
  EXPECT_NE(runtime.find("s3cret"), std::string::npos);
  EXPECT_NE(runtime.find(controller()), std::string::npos);
  // The core took the profile's secret: a request without it is refused.
  EXPECT_NE(get("/version").find("Unauthorized"), std::string::npos);
  // The profile's own mixed-port and global mode were replaced.
  RunResult s = cli({"status"});
  EXPECT_NE(s.out.find("核心状态: 运行中\nPID: " + std::to_string(pid) + "\n"), std::string::npos) << s.out;
}

TEST_F(LifecycleTest, StartWithTheCoreRunningChangesNothing) {
  pid_t pid = startCore();
  std::string runtime = readText(home() + "/runtime-config.yaml");
  RunResult r = cli({"start", "--core", "/nonexistent", "--tun"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "核心已在运行，PID: " + std::to_string(pid) + "\n");
  EXPECT_EQ(savedConfig().CorePID, pid);
  EXPECT_EQ(readText(home() + "/runtime-config.yaml"), runtime);
}

TEST_F(LifecycleTest, StartReplacesADeadOrRecycledRecord) {
  // A recorded id whose process is gone.
  pid_t dead = spawnHelper({"/bin/true"});
  ::waitpid(dead, nullptr, 0);
  helpers_.clear();
  // A recorded id that now belongs to another program: never signalled.
  pid_t other = spawnHelper({"/bin/sleep", "300"});
  for (pid_t recorded : {dead, other}) {
    writeConfig({{"core_pid", recorded}});
    RunResult status = cli({"status"});
    EXPECT_EQ(status.out.rfind("核心状态: 未运行\n", 0), 0u) << status.out;
    RunResult r = cli({"start", "--no-tun"});
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t pid = static_cast<pid_t>(savedConfig().CorePID);
    EXPECT_NE(pid, recorded);
    EXPECT_EQ(r.out, startLines(pid, mixedPort_, controller(), false));
    ASSERT_EQ(cli({"stop"}).status, 0);
    ASSERT_TRUE(waitGone(pid));
  }
  EXPECT_TRUE(processAlive(other));
}

TEST_F(LifecycleTest, StopLeavesAnotherProgramWithTheRecordedIdAlone) {
  pid_t other = spawnHelper({"/bin/sleep", "300"});
  writeConfig({{"core_pid", other}});
  RunResult r = cli({"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "核心已停止\n");
  EXPECT_EQ(savedConfig().CorePID, 0);
  EXPECT_TRUE(processAlive(other));
}

TEST_F(LifecycleTest, ACoreWhoseControllerNeverAnswers) {
  RunResult r = cli({"start", "--no-tun"}, {{"STANDIN_NO_CONTROLLER", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "核心已启动，但控制接口暂未响应，日志: " + home() + "/core.log\n");
  pid_t pid = static_cast<pid_t>(savedConfig().CorePID);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(processAlive(pid));
}

TEST_F(LifecycleTest, ACoreThatCannotBeExecuted) {
  std::string core = dir_.file("not-executable");
  writeText(core, "#!/bin/sh\n", 0644);
  RunResult r = cli({"start", "--no-tun", "--core", core});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("错误: 启动核心失败: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(savedConfig().CorePID, 0);
}

TEST_F(LifecycleTest, ConcurrentStartsLeaveOneCore) {
  RunResult results[3];
  std::vector<std::thread> runs;
  for (auto& r : results) runs.emplace_back([&r, this] { r = cli({"start", "--no-tun"}); });
  for (auto& t : runs) t.join();
  pid_t pid = static_cast<pid_t>(savedConfig().CorePID);
  ASSERT_GT(pid, 0);
  int started = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.out == startLines(pid, mixedPort_, controller(), false)) {
      ++started;
    } else {
      EXPECT_EQ(r.out, "核心已在运行，PID: " + std::to_string(pid) + "\n");
    }
  }
  EXPECT_EQ(started, 1);
  // Only the recorded core runs this data directory's profile.
  int cores = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const std::string& arg : commandLineOf(std::stoi(name))) {
      if (arg == home() + "/runtime-config.yaml") ++cores;
    }
  }
  EXPECT_EQ(cores, 1);
}

TEST_F(LifecycleTest, RootNeverWritesTheLogThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "the link is refused only for root";
  std::string victim = dir_.file("victim");
  writeText(victim, "not a log\n", 0644);
  ASSERT_EQ(::symlink(victim.c_str(), (home() + "/core.log").c_str()), 0);
  RunResult r = cli({"start", "--no-tun"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: open " + home() + "/core.log: Too many levels of symbolic links\n");
  EXPECT_EQ(readText(victim), "not a log\n");
  EXPECT_EQ(savedConfig().CorePID, 0);
}

TEST_F(LifecycleTest, ACoreThatExitsAtOnceIsNotReportedAsStarted) {
  // A core that cannot run its profile: it writes to the log (with an
  // escape sequence of its own) and exits before any controller answers.
  std::string core = dir_.file("failing-core");
  writeText(core,
            "#!/bin/sh\n"
            "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo \"line $i\"; done\n"
            "printf 'fatal: \\033]0;title\\007bad profile\\n'\n"
            "exit 3\n",
            0755);
  RunResult r = cli({"start", "--no-tun", "--core", core});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string want = "错误: 核心启动后立即退出（退出状态 3），日志: " + home() + "/core.log\n";
  for (int i = 4; i <= 12; ++i) want += "  line " + std::to_string(i) + "\n";
  want += "  fatal: \uFFFD]0;title\uFFFDbad profile\n";
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(savedConfig().CorePID, 0);
  EXPECT_FALSE(fileExists(home() + "/runtime-config.yaml"));
}

TEST_F(LifecycleTest, ACoreThatIgnoresSIGTERMKeepsItsRecord) {
  // A core that ignores SIGTERM: the shell named in the record runs the
  // stand-in, which answers the controller, and waits for it.
  std::string core = dir_.file("stubborn-core");
  writeText(core, "#!/bin/sh\ntrap '' TERM\n'" + corePath() + "' \"$@\" &\nwait\n", 0755);
  struct Case {
    std::string command;
    std::string err;
  } cases[] = {
      {"stop", "核心（PID %d）在 5 秒内未退出，已保留记录"},
      {"restart", "旧核心（PID %d）在 5 秒内未退出，未启动新核心"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult first = cli({"start", "--no-tun", "--core", core});
    ASSERT_EQ(first.status, 0) << first.err;
    pid_t old = static_cast<pid_t>(savedConfig().CorePID);
    ASSERT_GT(old, 0);
    RunResult r = c.command == "stop" ? cli({"stop"}) : cli({c.command, "--no-tun", "--core", core});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "nothing is reported stopped";
    std::string err = c.err;
    err.replace(err.find("%d"), 2, std::to_string(old));
    EXPECT_EQ(r.err, "错误: " + err + "\n");
    EXPECT_EQ(r.err.find("systemctl"), std::string::npos);
    EXPECT_TRUE(processAlive(old));
    EXPECT_EQ(savedConfig().CorePID, old) << "the core that still runs stays recorded";
    EXPECT_TRUE(fileExists(home() + "/runtime-config.yaml"));
    // The shell leads its own session: the stand-in goes with it.
    ::kill(-old, SIGKILL);
    ASSERT_TRUE(waitGone(old));
    writeConfig();
  }
}

TEST_F(LifecycleTest, RestartChecksWhatStartChecksBeforeItStops) {
  pid_t pid = startCore();
  const std::string runtime = readText(home() + "/runtime-config.yaml");
  struct Case {
    std::vector<std::string> args;
    bool removeProfile;
    bool rootIsReady;  // root needs no permission for TUN
    std::string err;
  };
  const Case cases[] = {
      {{"restart", "--bogus"}, false, false, "错误: flag provided but not defined: -bogus\n"},
      {{"restart", "--core", dir_.file("missing")}, false, false,
       "错误: 指定的核心不可用: " + dir_.file("missing") + "\n"},
      {{"restart"}, true, false, "错误: 还没有订阅配置，请先执行 tarvelnost-cli update\n"},
      {{"restart", "--tun"}, false, true,
       "错误: TUN 权限未就绪，请先执行一次 tarvelnost-cli tun install\n当前核心: " + corePath() + "\n"},
  };
  for (const Case& c : cases) {
    if (c.rootIsReady && ::geteuid() == 0) continue;
    SCOPED_TRACE(c.args.back());
    if (c.removeProfile) ::unlink((home() + "/profile.yaml.enc").c_str());
    RunResult r = cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The old core runs on, recorded, with its runtime profile.
    EXPECT_TRUE(processAlive(pid));
    EXPECT_EQ(savedConfig().CorePID, pid);
    EXPECT_EQ(readText(home() + "/runtime-config.yaml"), runtime);
    if (c.removeProfile) writeProfile(kSampleProfile);
  }
}

TEST_F(LifecycleTest, StartWaitsForACoreWhoseCommandLineReadsLate) {
  // Right after exec a core's command line can read empty for a moment.
  // This one keeps "-f" out of it for half a second: it runs itself again
  // without arguments (keeping its process id), then the stand-in.
  std::string core = dir_.file("late-core");
  writeText(core,
            "#!/bin/sh\n"
            "if [ $# -gt 0 ]; then\n"
            "  export LATE_D=\"$2\" LATE_F=\"$4\" LATE_C=\"$6\" LATE_S=\"$8\"\n"
            "  exec \"$0\"\n"
            "fi\n"
            "sleep 0.5\n"
            "exec '" + corePath() + "' -d \"$LATE_D\" -f \"$LATE_F\" -ext-ctl \"$LATE_C\" -secret \"$LATE_S\"\n",
            0755);
  RunResult r = cli({"start", "--no-tun", "--core", core});
  ASSERT_EQ(r.status, 0) << r.err;
  pid_t pid = static_cast<pid_t>(savedConfig().CorePID);
  EXPECT_EQ(r.out, startLines(pid, mixedPort_, controller(), false));
  EXPECT_TRUE(processAlive(pid));
  EXPECT_EQ(commandLineOf(pid).at(0), corePath());
}

TEST_F(LifecycleTest, StartAndStopOnABusyMachine) {
  // Three processes keep both processors busy while the core is started
  // and stopped again and again (bounded in rounds and in time).
  for (int i = 0; i < 3; ++i) spawnHelper({"/bin/sh", "-c", "while :; do :; done"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (int round = 0; round < 8 && std::chrono::steady_clock::now() < until; ++round) {
    SCOPED_TRACE(round);
    RunResult r = cli({"start", "--no-tun"});
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t pid = static_cast<pid_t>(savedConfig().CorePID);
    ASSERT_EQ(r.out, startLines(pid, mixedPort_, controller(), false));
    RunResult s = cli({"stop"});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(s.out, "核心已停止\n");
    EXPECT_FALSE(processAlive(pid)) << "stop returns once the core has ended";
  }
}

TEST_F(LifecycleTest, StartKeepsALargeLogAside) {
  const std::string log = home() + "/core.log";
  const off_t limit = 10 * 1024 * 1024;
  for (off_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    ::unlink((log + ".1").c_str());
    writeText(log, "old line\n", 0600);
    ASSERT_EQ(::truncate(log.c_str(), size), 0);
    pid_t pid = startCore();
    const bool rotated = size > limit;
    EXPECT_EQ(fileExists(log + ".1"), rotated);
    struct stat st;
    ASSERT_EQ(::stat((rotated ? log + ".1" : log).c_str(), &st), 0);
    EXPECT_GE(st.st_size, size);
    if (rotated) {
      // A new log, begun by the new core.
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      EXPECT_LT(st.st_size, 4096);
      EXPECT_EQ(readText(log).find("old line"), std::string::npos);
      EXPECT_EQ(readText(log + ".1").rfind("old line\n", 0), 0u);
      EXPECT_EQ(fileMode(log), 0600);
    }
    ASSERT_EQ(cli({"stop"}).status, 0);
    ASSERT_TRUE(waitGone(pid));
  }
}

TEST_F(LifecycleTest, StartFailuresBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    EnvOverrides env;
    bool removeProfile;
    std::string err;
  };
  const Case cases[] = {
      {{"start"}, {}, true, "错误: 还没有订阅配置，请先执行 tarvelnost-cli update\n"},
      {{"start", "--bogus"}, {}, false, "错误: flag provided but not defined: -bogus\n"},
      {{"start", "--core", dir_.file("missing")}, {}, false,
       "错误: 指定的核心不可用: " + dir_.file("missing") + "\n"},
  };
  for (const Case& c : cases) {
    if (c.removeProfile) ::unlink((home() + "/profile.yaml.enc").c_str());
    RunResult r = cli(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fileExists(home() + "/runtime-config.yaml"));
    EXPECT_FALSE(fileExists(home() + "/core.log"));
    if (c.removeProfile) writeProfile(kSampleProfile);
  }
}

TEST_F(LifecycleTest, StartRefusesWhenAnotherCoreHoldsTheControllerAddress) {
  // A core nobody recorded (as the system service runs it), with a secret
  // of its own: even its refusal shows the address is taken.
  retryTakenPorts_ = false;
  writeText(dir_.file("service.yaml"), "secret: other\n");
  ASSERT_EQ(::mkdir(dir_.file("service").c_str(), 0700), 0);
  pid_t service = spawnHelper({corePath(), "-d", dir_.file("service"), "-f", dir_.file("service.yaml"),
                               "-ext-ctl", controller(), "-secret", ""});
  ASSERT_TRUE(waitAnswering());
  RunResult r = cli({"start", "--no-tun"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(controllerPort_)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sudo systemctl restart tarvelnost-cli.service"), std::string::npos) << r.err;
  EXPECT_EQ(savedConfig().CorePID, 0);
  EXPECT_FALSE(fileExists(home() + "/runtime-config.yaml"));
  EXPECT_TRUE(processAlive(service));
}

TEST_F(LifecycleTest, TunDecisionOfOneStart) {
  struct Case {
    std::optional<bool> stored;
    std::vector<std::string> args;
    bool tun;
  };
  const Case cases[] = {
      {true, {"start", "--tun=false"}, false},
      {std::nullopt, {"start", "--tun", "--no-tun"}, false},
      {true, {"start", "--no-tun"}, false},
      // As root the core may create the device (the stand-in makes none).
      {false, {"start", "--tun"}, true},
      {true, {"start"}, true},
  };
  for (const Case& c : cases) {
    if (c.tun && ::geteuid() != 0) continue;
    nlohmann::json extra = nlohmann::json::object();
    if (c.stored) extra["system_tun"] = *c.stored;
    writeConfig(extra);
    RunResult r = cli(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t pid = static_cast<pid_t>(savedConfig().CorePID);
    EXPECT_EQ(r.out, startLines(pid, mixedPort_, controller(), c.tun));
    // The runtime profile the core runs: our ports, rule mode, TUN as decided.
    auto configs = nlohmann::json::parse(get("/configs"));
    EXPECT_EQ(configs["mixed-port"], mixedPort_);
    EXPECT_EQ(configs["mode"], "rule");
    EXPECT_EQ(configs["tun"]["enable"], c.tun);
    // The stored switch is what status reports, whatever this start did.
    RunResult s = cli({"status"});
    EXPECT_NE(s.out.find(c.stored.value_or(false) ? "系统流量接管: 已开启\n" : "系统流量接管: 未开启\n"),
              std::string::npos)
        << s.out;
    EXPECT_EQ(savedConfig().SystemTun, c.stored);
    ASSERT_EQ(cli({"stop"}).status, 0);
    ASSERT_TRUE(waitGone(pid));
  }
}

TEST_F(LifecycleTest, StatusWithAndWithoutACore) {
  writeConfig({{"email", "user@example.invalid"}, {"plan_name", "Pro 月付"}});
  const std::string common = "控制接口: http://" + controller() + "\n" + "本地 Web UI: http://" +
                             controller() + "/ui\n" + "HTTP/SOCKS 代理: 127.0.0.1:" +
                             std::to_string(mixedPort_) + "\n" + "系统流量接管: 未开启\n" +
                             "账号: user@example.invalid\n" + "套餐: Pro 月付\n";
  RunResult idle = cli({"status", "ignored", "words"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "核心状态: 未运行\n" + common);

  pid_t pid = startCore();
  RunResult running = cli({"status"});
  EXPECT_EQ(running.status, 0) << running.err;
  EXPECT_EQ(running.out, "核心状态: 运行中\nPID: " + std::to_string(pid) + "\n" + common +
                             "当前节点: 香港 01\n");
}

TEST_F(LifecycleTest, StopForms) {
  RunResult none = cli({"stop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "错误: 核心未运行\n");

  pid_t pid = startCore();
  RunResult r = cli({"stop", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "核心已停止\n");
  EXPECT_FALSE(processAlive(pid)) << "stop returns once the core has ended";
  EXPECT_EQ(savedConfig().CorePID, 0);
  EXPECT_FALSE(fileExists(home() + "/runtime-config.yaml"));

  // A recorded core that has died since: stopped "again", record cleared.
  writeConfig({{"core_pid", pid}});
  RunResult again = cli({"stop"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "核心已停止\n");
  EXPECT_EQ(savedConfig().CorePID, 0);
}

TEST_F(LifecycleTest, RestartForms) {
  // Nothing recorded: exactly a start.
  RunResult first = cli({"restart", "--no-tun"});
  ASSERT_EQ(first.status, 0) << first.err;
  pid_t pid = static_cast<pid_t>(savedConfig().CorePID);
  EXPECT_EQ(first.out, startLines(pid, mixedPort_, controller(), false));

  // A running core: stopped, waited for, and replaced on the same ports.
  RunResult second = cli({"restart", "--no-tun"});
  ASSERT_EQ(second.status, 0) << second.err;
  pid_t next = static_cast<pid_t>(savedConfig().CorePID);
  EXPECT_NE(next, pid);
  EXPECT_EQ(second.out, "核心已停止\n" + startLines(next, mixedPort_, controller(), false));
  EXPECT_FALSE(processAlive(pid));
  EXPECT_EQ(get("/version").find("Unauthorized"), std::string::npos);

  // Options after restart reach start; one that start refuses is refused
  // before the old core is stopped.
  RunResult bad = cli({"restart", "--bogus"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "错误: flag provided but not defined: -bogus\n");
  EXPECT_TRUE(processAlive(next));
}

}  // namespace
}  // namespace tarvelnost::testing
