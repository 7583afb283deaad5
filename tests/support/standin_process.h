// For tests: runs the stand-in core with a given profile, its controller on
// a loopback port it binds itself (port 0, read back from its log, so no
// other process can take the port between choosing and binding it), and
// stops it (SIGTERM) at the end of scope.
//
//   StandinProcess core(dir.path(), "proxies: ...", {.secret = "s3"});
//   ASSERT_TRUE(core.ready()) << core.log();
//   cfg.Controller = core.controller();
#ifndef TARVELNOST_TESTS_SUPPORT_STANDIN_PROCESS_H_
#define TARVELNOST_TESTS_SUPPORT_STANDIN_PROCESS_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testing.h"

extern char** environ;

namespace tarvelnost::testing {

// Two nodes in one select group, a rule that rejects names holding
// "blocked", loopback addresses direct, the rest through the group: the
// profile of the tests that pass traffic through the mixed port.
inline constexpr char kTunnelProfile[] =
    "mode: rule\n"
    "proxies:\n"
    "  - {name: \"香港 01\", type: ss, server: a.example, port: 1}\n"
    "  - {name: b, type: vmess, server: b.example, port: 2}\n"
    "proxy-groups:\n"
    "  - {name: 节点选择, type: select, proxies: [b, \"香港 01\", DIRECT]}\n"
    "rules:\n"
    "  - \"DOMAIN-KEYWORD,blocked,REJECT\"\n"
    "  - \"IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\"\n"
    "  - \"MATCH,节点选择\"\n";

// What the stand-in logs when the controller's port, or the mixed port, it
// was given is held by another process.
inline constexpr char kStandinControllerTaken[] = "External controller listen error";
inline constexpr char kStandinMixedTaken[] = "Start Mixed(http+socks) server error";

struct StandinOptions {
  std::string secret{};                      // the -secret value
  std::map<std::string, std::string> env{};  // STANDIN_* knobs and the like
  int readyTimeoutMs = 30000;              // how long ready() waits at most
  // Serve a mixed port too: a free one is appended to the profile
  // ("mixed-port: N", see mixedPort()), and another one is tried when the
  // stand-in reports it taken.
  bool mixedPort = false;
};

class StandinProcess {
 public:
  using Options = StandinOptions;

  // Writes `profile` to <dir>/profile.yaml and starts the stand-in with
  // -d <dir>, -f that file and -ext-ctl 127.0.0.1:0.
  StandinProcess(const std::string& dir, const std::string& profile, Options options = {})
      : dir_(dir), options_(std::move(options)), profile_(profile) {
    profilePath_ = dir + "/profile.yaml";
    logPath_ = dir + "/standin.log";
    if (options_.mixedPort) mixedPort_ = freePort();
    start();
  }
  ~StandinProcess() { stop(); }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // Waits until the controller accepts connections; false when the process
  // ended or did not get there in time. A mixed port that another process
  // took before the stand-in bound it moves the start to another one.
  bool ready() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.readyTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid_ <= 0 || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        if (pid_ > 0) waited_ = true;
        pid_ = -1;
        return false;
      }
      std::string log = runLog();
      if (port_ == 0) port_ = listeningPort(log);
      if (port_ != 0 && mixedPort_ != 0 && mixedRetries_ > 0 &&
          log.find(kStandinMixedTaken) != std::string::npos) {
        --mixedRetries_;
        stop();
        mixedPort_ = freePort();
        port_ = 0;
        start();
        continue;
      }
      if (port_ != 0 && accepts()) {
        mixedRetries_ = 0;  // the ports are known to the test from here on
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // SIGTERM and wait; the exit status (128 + signal when killed), or -1
  // when it was not running.
  int stop() {
    if (pid_ <= 0) return exitStatus();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    waited_ = true;
    pid_ = -1;
    return exitStatus();
  }

  // Stops and starts it again on the same ports and directory.
  void restart() {
    stop();
    mixedRetries_ = 0;
    start();
  }

  int port() const { return port_; }
  // The mixed port (Options::mixedPort), 0 without one.
  int mixedPort() const { return mixedPort_; }
  std::string controller() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readText(logPath_); }

 private:
  void start() {
    writeText(profilePath_,
              profile_ + (mixedPort_ ? "mixed-port: " + std::to_string(mixedPort_) + "\n" : ""));
    runFrom_ = log().size();
    std::string exe = builtPath("tools/standin-core/standin-core");
    std::vector<std::string> args = {exe, "-d", dir_, "-f", profilePath_, "-ext-ctl", controller(),
                                     "-secret", options_.secret};
    // Everything the child needs is built before fork: the test process
    // may run server threads, so the child only calls what is safe there.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!options_.env.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : options_.env) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    waited_ = false;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  // What the current run has logged (the log is shared by every run).
  std::string runLog() const {
    std::string text = log();
    return runFrom_ < text.size() ? text.substr(runFrom_) : std::string();
  }

  // The port the controller reports listening on, 0 before it does.
  static int listeningPort(const std::string& log) {
    size_t at = log.find(kListening);
    if (at == std::string::npos) return 0;
    at += sizeof kListening - 1;
    size_t end = log.find_first_not_of("0123456789", at);
    if (end == std::string::npos || end == at) return 0;
    return std::stoi(log.substr(at, end - at));
  }

  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  int exitStatus() const {
    if (!waited_) return -1;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
  }

  // What the stand-in logs once its controller listens.
  static constexpr char kListening[] = "RESTful API listening at: 127.0.0.1:";

  std::string dir_;
  Options options_;
  std::string profile_;
  int port_ = 0;       // 0 until the controller reports its port
  int mixedPort_ = 0;
  int mixedRetries_ = 3;
  size_t runFrom_ = 0;  // where the current run's lines start in the log
  std::string profilePath_;
  std::string logPath_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool waited_ = false;
};

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_SUPPORT_STANDIN_PROCESS_H_
