// `start` against the core's own time to answer its controller. Both run
// the same core with the same runtime profile in a throw-away data
// directory: first the core alone, spawned with its command line and its
// controller polled every 0.2 ms from the moment of the spawn; then the
// whole `tarvelnost-cli start --no-tun` (followed by `stop`, not timed).
// Prints the medians and their ratio (goal: at most 1.5x).
// Usage: start_bench <tarvelnost-cli> <core> [rounds]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "control/controller.h"
#include "core/peer.h"
#include "util/fs.h"
#include "util/system.h"

namespace {

using namespace tarvelnost;
using Clock = std::chrono::steady_clock;

constexpr char kProfile[] = R"(mixed-port: 1
proxies:
  - {name: "香港 01", type: ss, server: hk.example.invalid, port: 443, cipher: aes-128-gcm, password: p}
  - {name: "日本 02", type: ss, server: jp.example.invalid, port: 443, cipher: aes-128-gcm, password: p}
proxy-groups:
  - {name: "节点选择", type: select, proxies: ["香港 01", "日本 02", "DIRECT"]}
rules:
  - MATCH,节点选择
)";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const std::vector<std::string>& argv, const std::string& home) {
  ChildOptions options;
  options.env = {"TARVELNOST_HOME=" + home};
  options.outputPath = home + "/../bench.log";
  auto result = sys().run(argv, options);
  return result ? result->exitStatus : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <tarvelnost-cli> <core> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string cli = argv[1], core = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 30;
  char pattern[] = "/tmp/tarvelnost-start-bench-XXXXXX";
  const std::string work = ::mkdtemp(pattern);
  const std::string home = work + "/data";
  (void)mkdirAll(home, 0700);
  const std::string controller = "127.0.0.1:" + std::to_string(freePort());
  (void)writeFileAtomic(home + "/config.json",
                  "{\"controller\": \"" + controller + "\", \"mixed_port\": " +
                      std::to_string(freePort()) + "}\n",
                  0600);
  if (Error err = writeEncryptedFile(home + "/profile.yaml.enc", kProfile, "profile")) {
    std::fprintf(stderr, "profile: %s\n", err.text().c_str());
    return 1;
  }
  ::setenv("TARVELNOST_CORE", core.c_str(), 1);
  const controllerClient ctl{controller, "", 2000};

  // One start leaves the runtime profile the core alone runs too.
  if (run({cli, "start", "--no-tun"}, home) != 0) {
    std::fprintf(stderr, "start failed, see %s/bench.log\n", work.c_str());
    return 1;
  }
  const std::string runtime = home + "/runtime-config.yaml";
  auto text = readFile(runtime);
  run({cli, "stop"}, home);
  const std::string alone = home + "/alone.yaml";
  (void)writeFileAtomic(alone, text ? *text : std::string(), 0600);

  std::vector<double> coreMs, startMs;
  for (int i = 0; i < rounds; ++i) {
    ChildOptions detached;
    detached.stdinPath = "/dev/null";
    detached.outputPath = home + "/core.log";
    auto t0 = Clock::now();
    auto pid = sys().spawn(core::commandLine(core, home, alone, controller), detached);
    if (!pid) return 1;
    while (controllerGET(ctl, "/version")) ::usleep(200);
    coreMs.push_back(ms(Clock::now() - t0));
    ::kill(*pid, SIGTERM);
    (void)sys().wait(*pid);

    t0 = Clock::now();
    if (run({cli, "start", "--no-tun"}, home) != 0) return 1;
    startMs.push_back(ms(Clock::now() - t0));
    run({cli, "stop"}, home);
  }
  const double c = median(coreMs), s = median(startMs);
  std::printf("core alone, spawn to controller answer  median %7.1f ms (%d rounds)\n", c, rounds);
  std::printf("tarvelnost-cli start --no-tun           median %7.1f ms\n", s);
  std::printf("ratio                                   %7.2fx (goal <= 1.5x)\n", s / c);
  std::filesystem::remove_all(work);
  return 0;
}
