// Loopback peers for tests that speak to a panel: an in-process HTTP server, a raw
// TCP peer (a server that never answers, or a fake forward proxy), the demo
// panel as a child process, and a scoped environment variable.
#ifndef TARVELNOST_TESTS_SUPPORT_PEERS_H_
#define TARVELNOST_TESTS_SUPPORT_PEERS_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testing.h"

namespace tarvelnost::testing {

// An httplib server on 127.0.0.1 (a free port), serving from its own thread
// once start() is called; stopped on destruction.
class LoopbackHttp {
 public:
  httplib::Server server;

  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs: wait for it, or a
    // quick test would stop the server too early and never join.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHttp() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 that records what each connection sends up to
// the end of its header block. With an empty `reply` it never answers (and
// keeps the connection open); otherwise it writes `reply` and closes. As
// the `http_proxy` of a request it plays a forward proxy.
class RawPeer {
 public:
  explicit RawPeer(std::string reply = {}) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : open_) ::close(c);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The header blocks received so far, one per connection.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(head);
      }
      if (reply_.empty()) {
        open_.push_back(c);
      } else {
        (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
};

// The built demo panel, started with `args` (plus a free port) and stopped
// on destruction. `base()` is the address it prints on its second line.
class DemoPanel {
 public:
  explicit DemoPanel(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {builtPath("tools/demo-panel/demo-panel"), "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char c;
    int lines = 0;
    while (lines < 2 && ::read(out[0], &c, 1) == 1) {
      if (c == '\n') {
        ++lines;
        if (lines == 2) break;
      }
      text.push_back(c);
    }
    ::close(out[0]);
    size_t nl = text.find('\n');
    if (lines < 2 || nl == std::string::npos) throw std::runtime_error("demo panel did not start");
    base_ = text.substr(nl + 1);
  }
  ~DemoPanel() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

// A panel address: answers the health check as told and counts checks.
struct Candidate {
  explicit Candidate(std::string reply, int status = 200) {
    http.server.Get("/api/v1/guest/comm/config", [this, reply, status](const httplib::Request&,
                                                                       httplib::Response& res) {
      ++checks;
      res.status = status;
      res.set_content(reply, "application/json");
    });
    http.start();
  }
  static std::unique_ptr<Candidate> good() {
    return std::make_unique<Candidate>(R"({"status":"success","data":{}})");
  }
  static std::unique_ptr<Candidate> bad() { return std::make_unique<Candidate>("{}", 502); }
  std::string url() const { return http.url(); }

  LoopbackHttp http;
  std::atomic<int> checks{0};
};

// A bootstrap address: serves `text` with `status` at /doc, counts fetches
// and keeps the last request's header fields.
struct Bootstrap {
  Bootstrap(std::string text, int status = 200) {
    http.server.Get("/doc", [this, text, status](const httplib::Request& req, httplib::Response& res) {
      ++fetches;
      std::lock_guard<std::mutex> lock(mu);
      lastHeaders = req.headers;
      res.status = status;
      res.set_content(text, "text/plain");
    });
    http.start();
  }
  std::string url() const { return http.url() + "/doc"; }

  LoopbackHttp http;
  std::atomic<int> fetches{0};
  std::mutex mu;
  httplib::Headers lastHeaders;
};

// Sets (or, with nullopt, removes) a variable of the real process
// environment for the scope; the HTTP library reads its proxies there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The proxy variables cleared, so that a test sees only what it sets.
struct NoProxyEnvironment {
  ScopedEnv vars[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                       {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                       {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_SUPPORT_PEERS_H_
