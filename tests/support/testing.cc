#include "tests/support/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarvelnost::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place and creates
  // the directory with mode 0700.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarvelnost-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Failures are collected in ec and ignored, so the destructor never throws, even on a
  // half-removed tree.
  std::error_code ec;
  // Make everything removable first (tests create 0500 folders too).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped so that chmod, which follows links, cannot change a directory outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

// The port is free only when the call is made: the socket is closed before returning, so another
// process can bind it before the caller does.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

LoopbackListener::LoopbackListener(int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // Any failed step leaves fd_ at -1 and port_ at 0; getsockname reads back the port the kernel
  // picked when port is 0.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
}

int connectLoopback(int port, int receiveTimeoutSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Zero seconds means reads never time out, which is how SO_RCVTIMEO treats a zero timeval.
  timeval tv{receiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string builtPath(const std::string& relative) {
  return std::string(TARVELNOST_BINARY_DIR) + "/" + relative;
}

std::string sourcePath(const std::string& relative) {
  return std::string(TARVELNOST_SOURCE_DIR) + "/" + relative;
}

RunResult runProgram(const std::vector<std::string>& argvIn, const RunOptions& options) {
  std::vector<std::string> argv = argvIn;
  std::string memoryFile;
  // GNU time runs the program and writes only the peak RSS (%M, in KiB) to a temporary file, so
  // the program's own stderr stays unmixed.
  if (options.measureMemory) {
    char name[] = "/tmp/tarvelnost-rss-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    memoryFile = name;
    argv.insert(argv.begin(), {"/usr/bin/time", "-q", "-f", "%M", "-o", memoryFile});
  }
  std::vector<std::string> env;
  // A name listed in options.env drops the inherited entry; a value then adds it back, so {"HOME":
  // nullopt} removes HOME and {"HOME": "/h"} replaces it.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!options.env.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<char*> cenv, cargs;
  for (auto& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);

  int in[2], out[2], err[2];
  // dup2 in the child clears close-on-exec on 0, 1 and 2 only, so every other pipe end closes at
  // exec and the parent later sees end of file.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Exit 126 marks a failed chdir and 127 a failed execve, so these can be told apart from the
    // program's own status.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargs[0], cargs.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored above, so a child that exits without reading makes write fail instead of
  // killing the test.
  if (!options.input.empty()) {
    (void)!::write(in[1], options.input.data(), options.input.size());
  }
  ::close(in[1]);

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // EINTR just repeats the loop with a fresh remaining time.
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error closes that pipe; the loop ends once both are closed or the
      // deadline passes.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!memoryFile.empty()) {
    std::string text = readText(memoryFile);
    ::unlink(memoryFile.c_str());
    // The last run of digits is the number: "...status 1\n5678\n" gives digits at '8', start at
    // the newline before it, and atol reads 5678.
    size_t digits = text.find_last_of("0123456789");
    if (digits != std::string::npos) {
      size_t start = text.find_last_not_of("0123456789", digits);
      result.maxRssKiB = std::atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
    }
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  if (killed) result.err += "\n[test: killed after timeout]";
  return result;
}

RunResult runCli(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {builtPath("tarvelnost-cli")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

std::string readText(const std::string& path) {
  // A missing or unreadable file yields an empty string, not an error.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, int mode) {
  {
    // The inner scope closes and flushes the stream before chmod, and an existing file gets its
    // mode changed as well.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

int fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  // 07777 keeps the setuid, setgid and sticky bits along with the permissions; stat follows
  // symlinks.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace tarvelnost::testing
