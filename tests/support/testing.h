// Helpers for tests: temporary directories, free loopback ports, running
// the built program with a steered environment.
#ifndef TARVELNOST_TESTS_SUPPORT_TESTING_H_
#define TARVELNOST_TESTS_SUPPORT_TESTING_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvelnost::testing {

// A fresh directory, removed with everything in it at the end of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback TCP port that nothing listens on right now.
int freePort();

// A TCP socket listening on 127.0.0.1:`port` (0: a port the kernel
// picks), closed at the end of scope. Connections complete in the
// kernel's backlog and are never accepted: a destination that keeps a
// tunnel open, a port held against another listener, or the socket of a
// hand-written server that accepts itself. fd() is -1 when it could not
// listen.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port = 0, int backlog = 64);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP connection to 127.0.0.1:`port` whose reads give up after
// `receiveTimeoutSeconds`, so that a fault shows as a failed read instead of
// a hung test; the descriptor is the caller's. -1 when it cannot connect.
int connectLoopback(int port, int receiveTimeoutSeconds);

// Path of a built artefact under the build directory ("tarvelnost-cli",
// "tools/standin-core/standin-core", ...).
std::string builtPath(const std::string& relative);
// Path of a file in the source tree.
std::string sourcePath(const std::string& relative);

struct RunResult {
  int status = -1;      // exit status, 128 + signal when killed
  std::string out;      // standard output
  std::string err;      // standard error
  long maxRssKiB = 0;   // peak resident memory, when measured
};

struct RunOptions {
  // Variables set for the child (value) or removed (nullopt). Everything
  // else is inherited from the test process.
  std::map<std::string, std::optional<std::string>> env{};
  std::string input{};      // written to standard input, then closed
  std::string cwd{};        // working directory; empty: inherited
  int timeoutMs = 60000;    // killed after this long
  // Measure the program's peak resident memory (GNU time runs it: a child
  // forked from the large test process would report the test's own).
  bool measureMemory = false;
};

// Runs `argv` (argv[0] a path) and collects its output.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs the built tarvelnost-cli with `args`.
RunResult runCli(const std::vector<std::string>& args, const RunOptions& options = {});

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, int mode = 0600);
// Permission bits of a file, or -1 when it does not exist.
int fileMode(const std::string& path);

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_SUPPORT_TESTING_H_
