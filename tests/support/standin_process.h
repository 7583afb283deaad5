// For tests: runs the stand-in core on a free loopback port with a given
// profile and stops it (SIGTERM) at the end of scope.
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

struct StandinOptions {
  std::string secret{};                      // the -secret value
  std::map<std::string, std::string> env{};  // STANDIN_* knobs and the like
  int readyTimeoutMs = 30000;              // how long ready() waits at most
};

class StandinProcess {
 public:
  using Options = StandinOptions;

  // Writes `profile` to <dir>/profile.yaml and starts the stand-in with
  // -d <dir>, -f that file and -ext-ctl 127.0.0.1:<free port>.
  StandinProcess(const std::string& dir, const std::string& profile, Options options = {})
      : dir_(dir), options_(std::move(options)) {
    port_ = freePort();
    profilePath_ = dir + "/profile.yaml";
    writeText(profilePath_, profile);
    logPath_ = dir + "/standin.log";
    start();
  }
  ~StandinProcess() { stop(); }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // Waits until the controller accepts connections; false when the process
  // ended or did not get there in time. The port was free when it was
  // chosen, but another process may take it before the stand-in binds it:
  // a first start that fails to bind moves to another free port.
  bool ready() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.readyTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid_ <= 0 || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        if (pid_ > 0) waited_ = true;
        pid_ = -1;
        if (portRetries_ > 0 && log().find(kBindFailure) != std::string::npos) {
          --portRetries_;
          port_ = freePort();
          start();
          continue;
        }
        return false;
      }
      if (accepts()) {
        portRetries_ = 0;  // the port is known to the test from here on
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

  // Stops and starts it again on the same port and directory.
  void restart() {
    stop();
    portRetries_ = 0;
    start();
  }

  int port() const { return port_; }
  std::string controller() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readText(logPath_); }

 private:
  void start() {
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

  // What the stand-in logs when its controller port is taken.
  static constexpr char kBindFailure[] = "External controller listen error";

  std::string dir_;
  Options options_;
  int port_ = 0;
  int portRetries_ = 3;
  std::string profilePath_;
  std::string logPath_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool waited_ = false;
};

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_SUPPORT_STANDIN_PROCESS_H_
