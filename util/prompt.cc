#include "util/prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

// The terminal settings from before the password prompt, for the signal
// handler: an interrupt must not leave the user's shell without echo.
struct termios g_savedTerminal;
volatile sig_atomic_t g_haveSavedTerminal = 0;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndReraise(int sig) {
  // Only async-signal-safe calls: tcsetattr instead of running stty.
  if (g_haveSavedTerminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
  (void)!::write(STDOUT_FILENO, "\n", 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered when the handler returns: ends the process
}

// Echo off for its lifetime. The destructor turns echo back on and ends
// the line the user's Enter did not show; signal handlers cover the ways
// out that skip destructors.
class EchoOffGuard {
 public:
  EchoOffGuard() {
    g_haveSavedTerminal = ::tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndReraise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
      ::sigaction(kInterruptSignals[i], &action, &previous_[i]);
    }
    (void)setTerminalEcho(false);
  }
  ~EchoOffGuard() {
    (void)setTerminalEcho(true);
    for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
      ::sigaction(kInterruptSignals[i], &previous_[i], nullptr);
    }
    g_haveSavedTerminal = 0;
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  EchoOffGuard(const EchoOffGuard&) = delete;
  EchoOffGuard& operator=(const EchoOffGuard&) = delete;

 private:
  struct sigaction previous_[std::size(kInterruptSignals)];
};

}  // namespace

Error setTerminalEcho(bool on) {
  ChildOptions options;
  options.captureOutput = true;
  options.quietStderr = true;
  auto result = sys().run({"stty", on ? "echo" : "-echo"}, options);
  if (!result) return result.error();
  if (result->exitStatus != 0) {
    return Error::make("stty 退出状态 " + std::to_string(result->exitStatus));
  }
  return {};
}

Result<std::string> readPrompt(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  // Byte by byte from the descriptor: nothing beyond the line is consumed,
  // so the next prompt (or a child such as sudo) gets the rest.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::make("未读取到输入");
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  return trimSpace(line);
}

Result<std::string> readSecretPrompt(const std::string& prompt) {
  EchoOffGuard echoOff;
  return readPrompt(prompt);
}

}  // namespace tarvelnost
