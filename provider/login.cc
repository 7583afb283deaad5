#include "provider/login.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/peers.h"
#include "provider/discovery.h"
#include "provider/first_run.h"
#include "provider/json_request.h"
#include "util/flags.h"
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

// "Bearer " in front unless the token already starts with it (any case).
std::string bearerToken(const std::string& token) {
  if (token.size() >= 7 && toLower(token.substr(0, 7)) == "bearer ") return token;
  return "Bearer " + token;
}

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

Error loginCommand(commandContext& ctx, const Args& args) {
  FlagSet flags;
  std::string* api = flags.stringFlag("api", "");
  bool* noStart = flags.boolFlag("no-start", false);
  TRY(flags.parse(args));
  const std::vector<std::string>& words = flags.args();

  std::string email;
  if (!words.empty()) {
    email = trimSpace(words[0]);
  } else {
    auto typed = readPrompt("邮箱: ");
    if (!typed) return typed.error();
    email = trimSpace(*typed);
  }
  if (email.empty()) return Error::make("邮箱不能为空");

  // A password given as an argument is sent exactly as written.
  std::string password;
  if (words.size() >= 2) {
    password = words[1];
  } else {
    auto typed = readSecretPrompt("密码: ");
    if (!typed) return typed.error();
    password = trimSpace(*typed);
  }
  if (password.empty()) return Error::make("密码不能为空");

  if (!api->empty()) ctx.cfg.APIBaseURL = normalizeBaseURL(*api);

  std::printf("正在连接服务器...\n");
  std::fflush(stdout);
  TRY(ctx.api.ensureAPI(ForceDiscovery::yes));

  nlohmann::json body = {{"email", email}, {"password", password}};
  nlohmann::json reply;
  TRY(ctx.api.postJSON(panel::kLoginPath, std::nullopt, body, reply));

  const nlohmann::json& data = dataMap(reply);
  std::string token = firstString({member(data, "auth_data"), member(data, "token"),
                                   member(reply, "auth_data"), member(reply, "token")});
  if (token.empty()) return Error::make(message(reply, "登录成功但未返回 token"));
  // The token is sent as a header field on every later request: a CR or
  // LF in it would let the panel's reply write fields of its own.
  if (!safeHeaderValue(token)) return Error::make("服务器返回的 token 含有控制字符，已拒绝保存");

  ctx.cfg.Email = email;
  ctx.cfg.Token = bearerToken(token);
  TRY(ctx.save());
  std::printf("登录成功: %s\n", email.c_str());
  std::fflush(stdout);
  return continueAfterLogin(ctx, *noStart ? SetupScope::subscriptionOnly : SetupScope::full);
}

Error logoutCommand(commandContext& ctx, const Args&) {
  ctx.cfg.Email.clear();
  ctx.cfg.Token.clear();
  ctx.cfg.SubscribeURL.clear();
  ctx.cfg.ClientToken.clear();
  ctx.cfg.PlanName.clear();
  return ctx.save();
}

}  // namespace tarvelnost
