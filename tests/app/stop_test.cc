// stop against a recorded process whose command line cannot be read.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/commands.h"
#include "config/paths.h"
#include "app/context.h"
#include "tests/support/fake_system.h"
#include "tests/support/testing.h"
#include "util/fs.h"

namespace tarvelnost {
namespace {

// A process id that no process has now: a child that has been reaped.
pid_t vacantPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Signals are recorded; the recorded id answers as `answer` says (EPERM:
// it exists but is hidden or another user's; ESRCH: it is gone).
class SignalSystem : public testing::FakeSystem {
 public:
  pid_t target = 0;
  int answer = 0;
  std::vector<int> signals;
  int kill(pid_t pid, int signal) override {
    if (pid != target) return RealSystem::kill(pid, signal);
    signals.push_back(signal);
    return answer;
  }
};

// The data directory under `dir` as the seam's environment names it, with
// a runtime profile in it (stop removes that file once the core is gone).
Result<paths> homeWithRuntimeProfile(testing::FakeSystem& seam, const testing::TempDir& dir) {
  seam.env["HOME"] = dir.path();
  seam.env["TARVELNOST_HOME"] = dir.file("home");
  auto p = resolvePaths();
  if (p) testing::writeText(p->runtimeProfile, "mixed-port: 7890\n");
  return p;
}

TEST(StopTest, ACoreThatCannotBeCheckedIsNotClaimed) {
  struct Case {
    int answer;
    bool kept;
  } cases[] = {{EPERM, true}, {ESRCH, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::TempDir dir;
    SignalSystem seam;
    ScopedSystem scoped(seam);
    auto p = homeWithRuntimeProfile(seam, dir);
    ASSERT_TRUE(p.ok());
    config cfg;
    seam.target = vacantPid();
    seam.answer = c.answer;
    cfg.CorePID = seam.target;
    commandContext ctx(cfg, *p);
    ::testing::internal::CaptureStdout();
    Error err = stop(ctx);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(seam.signals.begin(), seam.signals.end(), SIGTERM), 0)
        << "an unchecked process is never sent SIGTERM";
    if (c.kept) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.sysErrno(), EPERM) << err.text();
      EXPECT_EQ(err.text().rfind("无法停止核心（PID " + std::to_string(seam.target) + "）: ", 0), 0u)
          << err.text();
      EXPECT_EQ(out, "");
      EXPECT_EQ(cfg.CorePID, seam.target);
      EXPECT_FALSE(fileExists(p->configFile));
      EXPECT_TRUE(fileExists(p->runtimeProfile));
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(out, "核心已停止\n");
      EXPECT_EQ(cfg.CorePID, 0);
      EXPECT_FALSE(fileExists(p->runtimeProfile));
    }
  }
}

TEST(StopTest, ACoreLeftAZombieHasEnded) {
  // Nobody reaps this core (as under a PID 1 that does not reap): once it
  // has ended it stays a zombie, which still answers a null signal.
  testing::TempDir dir;
  testing::FakeSystem seam;
  ScopedSystem scoped(seam);
  auto p = homeWithRuntimeProfile(seam, dir);
  ASSERT_TRUE(p.ok());
  pid_t core = ::fork();
  if (core == 0) {
    ::execl("/bin/sh", "sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.05; done", "-f",
            p->runtimeProfile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the exec the child is a copy of this test.
  for (int i = 0; i < 200; ++i) {
    auto cmdline = readFile("/proc/" + std::to_string(core) + "/cmdline");
    if (cmdline && cmdline->find(p->runtimeProfile) != std::string::npos) break;
    ::usleep(10000);
  }
  config cfg;
  cfg.CorePID = core;
  commandContext ctx(cfg, *p);
  ::testing::internal::CaptureStdout();
  Error err = stop(ctx);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(out, "核心已停止\n");
  EXPECT_EQ(cfg.CorePID, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(core, &status, WNOHANG), core) << "it had ended, not been reaped";
  if (::kill(core, 0) == 0) {
    ::kill(core, SIGKILL);
    ::waitpid(core, nullptr, 0);
  }
}

}  // namespace
}  // namespace tarvelnost
