// The entry point: run one command, print its error, set the exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "app/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tarvelnost::Error err = tarvelnost::run(args);
  std::fflush(stdout);
  if (err) {
    std::string line = "错误: " + err.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
