// `traffic`: the core's upload and download rates as they come, one
// sample a second.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "app/output.h"
#include "control/traffic.h"
#include "util/flags.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

constexpr char kUsage[] = "用法: tarvelnost-cli traffic [-n 次数] [--json]";

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int) { g_interrupted = 1; }

// Ctrl-C ends the stream instead of the process, for the scope's lifetime:
// the line in place is finished and the command ends with status 0.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptCatcher() { ::sigaction(SIGINT, &previous_, nullptr); }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
  bool interrupted() const { return g_interrupted != 0; }

 private:
  struct sigaction previous_ {};
};

std::string rateLine(const trafficSample& s) {
  return "上传: " + humanBytes(s.up) + "/s  下载: " + humanBytes(s.down) + "/s";
}

void emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Error trafficCommand(commandContext& ctx, const Args& args) {
  FlagSet flags;
  std::string* count = flags.stringFlag("n", "");
  bool* json = flags.boolFlag("json", false);
  TRY(flags.parse(args));
  if (!flags.args().empty()) return Error::make(kUsage);
  int64_t limit = 0;  // 0: until stopped
  if (flagPassed(flags, "n")) {
    auto n = parseDecimal(trimSpace(*count));
    if (!n || *n < 1) return Error::make("采样次数须为正整数: " + quote(*count));
    limit = *n;
  }
  // On a terminal one line is redrawn in place; elsewhere (a pipe, a
  // file) each sample is a line of its own.
  const bool inPlace = !*json && sys().isTerminal(1);

  using Clock = std::chrono::steady_clock;
  InterruptCatcher interrupt;
  int64_t seen = 0;
  std::string shown;  // the line in place, to finish at the end
  Clock::time_point lastSample = Clock::now();
  bool stalled = false;
  auto sample = [&](const trafficSample& s) {
    lastSample = Clock::now();
    ++seen;
    if (*json) {
      emit("{\"up\":" + std::to_string(s.up) + ",\"down\":" + std::to_string(s.down) + "}\n");
    } else if (inPlace) {
      shown = rateLine(s);
      emit("\r\033[K" + shown);
    } else {
      emit(rateLine(s) + "\n");
    }
    return limit == 0 || seen < limit;
  };
  // Pieces that never complete a sample do not keep the stream alive.
  auto stopped = [&] {
    if (interrupt.interrupted()) return true;
    stalled = Clock::now() - lastSample > std::chrono::milliseconds(kTrafficStallMs);
    return stalled;
  };
  Error err = streamTraffic(ctx.controller(), kTrafficStallMs, sample, stopped);
  // The line in place is drawn again without whatever the terminal echoed
  // (^C) and ended, so the prompt starts on a line of its own.
  if (inPlace && !shown.empty()) emit("\r\033[K" + shown + "\n");

  const std::string stall = "核心 " + std::to_string(kTrafficStallMs / 1000) + " 秒内没有发来流量数据";
  if (err.is(ErrorKind::controllerUnavailable) || err.is(ErrorKind::controllerStatus)) return err;
  if (err.is(ErrorKind::timeout) || stalled) return Error::make(stall);
  if (err) return Error::wrap("流量数据中断", err);
  if (interrupt.interrupted() || (limit > 0 && seen >= limit)) return {};
  return Error::make("流量数据中断: 核心结束了数据流");
}

}  // namespace tarvelnost
