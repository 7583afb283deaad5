// One run of the runtime patch on a subscription file, as the refresh does
// it (TUN on, the whole document parsed, forced keys set, written back).
// Prints the seconds the patch took and the size of its output; the
// script around it measures peak memory and takes medians over runs.
//
// Usage: profile_bench FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "profile/runtime_profile.h"

int main(int argc, char** argv) {
  using namespace tarvelnost;
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile_bench FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();

  config cfg;
  cfg.Controller = kDefaultController;
  cfg.MixedPort = kDefaultMixedPort;
  paths p{"/tmp/bench-home", "/tmp/bench-home/config.json", "/tmp/bench-home/profile.yaml.enc",
          "/tmp/bench-home/runtime-config.yaml", "/tmp/bench-home/ui", "/tmp/bench-home/data",
          "/tmp/bench-home/bin", "/tmp/bench-home/core.log"};

  auto start = std::chrono::steady_clock::now();
  auto out = patchProfileForRuntime(RuntimeSettings::from(cfg, p), text, true);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().text().c_str());
    return 1;
  }
  std::printf("%.6f %zu\n", seconds, out->size());
  return 0;
}
