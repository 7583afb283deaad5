// Prompts: lines read one at a time, and a password typed on a terminal
// without echo (the program on a pseudo-terminal, at its password prompt).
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
#include <string>
#include <vector>

#include "tests/support/testing.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

using testing::TempDir;

// Standard input replaced by a pipe holding `input` for the scope.
class StdinFrom {
 public:
  // The whole input is written before anything reads, so it has to fit in the pipe buffer; closing
  // the write end lets reads see end of input after it.
  explicit StdinFrom(const std::string& input) {
    saved_ = ::dup(0);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    ::dup2(p[0], 0);
    ::close(p[0]);
  }
  // Puts the saved descriptor back on 0 so later tests read the real input.
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(ReadPromptTest, OneLineAtATime) {
  // Covers trimmed spaces, a CRLF ending, a last line without newline, and then end of input,
  // which gives an empty string rather than an error.
  StdinFrom in("  first line \nsecond\r\nlast without end");
  ::testing::internal::CaptureStdout();
  auto a = readPrompt("一: ");
  auto b = readPrompt("二: ");
  auto c = readPrompt("三: ");
  auto d = readPrompt("四: ");
  // Prompts are printed without a newline.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "一: 二: 三: 四: ");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_EQ(*a, "first line");
  EXPECT_EQ(*b, "second");
  EXPECT_EQ(*c, "last without end");
  EXPECT_EQ(*d, "");
}

TEST(ReadPromptTest, UnreadableInput) {
  int saved = ::dup(0);
  ::close(0);
  ::open("/", O_RDONLY | O_DIRECTORY);  // takes fd 0: reading it fails
  // Reading a directory descriptor fails, and that failure is reported as this fixed text.
  auto r = readPrompt("邮箱: ");
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "未读取到输入");
}

// The program on a pseudo-terminal, stopped at the password prompt.
class PasswordPromptTest : public ::testing::Test {
 protected:
  // Starts the real CLI's login with a new pseudo-terminal as its controlling terminal, and
  // returns once the password prompt is shown, so each test runs while echo is off.
  void SetUp() override {
    if (!sys().lookPath("stty")) GTEST_SKIP() << "no stty";
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // TARVELNOST_HOME is a temp dir and the API a port from freePort, so the run keeps its state
    // apart and reaches no real server.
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
    // Kills the child only if it has not already been reaped by waitExit or exited.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Reads the terminal's output until `text` appears (30 s at most).
  bool readUntil(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master, POLLIN, 0};
      // Polls in 100 ms slices so the 30 s deadline is rechecked; a read of 0 or an error, as when
      // the child side closes, ends the wait as a failure.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Collects output already waiting after the child exits, without blocking.
  void drain() {
    pollfd p{master, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
  }
  bool echoOn() {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  // Sets pid to -1 so TearDown does not wait on a reaped child.
  int waitExit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  TempDir home;
  int master = -1, slave = -1;
  pid_t pid = -1;
  std::string output;
};

TEST_F(PasswordPromptTest, TypedPasswordIsNotEchoedAndEchoReturns) {
  // Exits 1 because no server answers; the secret must not appear in the terminal output, and echo
  // must be back on afterwards.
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
  // The terminal turns this byte into SIGINT for the child; it must die by that signal yet leave
  // echo on.
  ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl-C through the line discipline
  int status = waitExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(echoOn());
}

}  // namespace
}  // namespace tarvelnost
