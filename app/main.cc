// The entry point: run one command, print its error, set the exit status.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/run.h"

namespace {

// Commands report failures as errors; an exception that still escapes
// (memory exhausted, a library's own throw) ends the command the same way
// instead of aborting.
tarvelnost::Error runGuarded(const std::vector<std::string>& args) {
  try {
    return tarvelnost::run(args);
  } catch (const std::exception& e) {
    return tarvelnost::Error::make(e.what());
  } catch (...) {
    return tarvelnost::Error::make("未知异常");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tarvelnost::Error err = runGuarded(args);
  std::fflush(stdout);
  if (err) {
    std::string line = "错误: " + err.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // A program that `proxy run` could not run ends us as a shell would
    // (127: not found, 126: cannot run).
    if (err.kind() == tarvelnost::ErrorKind::exitStatus && err.code() > 0) return err.code();
    return 1;
  }
  return 0;
}
