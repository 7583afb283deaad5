// The runtime patch on a subscription file, as the refresh does it (the
// whole document parsed, forced keys set, written back).
//
// Usage:
//   profile_bench FILE
//       one timed run with TUN on: prints the seconds the patch took and the
//       size of its output; the script around it measures peak memory and
//       takes medians over runs.
//   profile_bench --patch FILE [--tun-off] [--rewrite HOST=NEW]...
//       the patched profile on standard output, node hosts rewritten first
//       in the same parse, as a refresh does it, and written piece by piece
//       (for comparing the output of two builds).
//   profile_bench --open SEALED
//       a sealed profile (profile.yaml.enc, sealed for this HOME and host)
//       opened, on standard output.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "profile/runtime_profile.h"
#include "profile/subscription.h"
#include "profile/yaml_tree.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int fail(const tarvelnost::Error& err) {
  std::fprintf(stderr, "%s\n", err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvelnost;
  config cfg;
  cfg.Controller = kDefaultController;
  cfg.MixedPort = kDefaultMixedPort;
  paths p{"/tmp/bench-home", "/tmp/bench-home/config.json", "/tmp/bench-home/profile.yaml.enc",
          "/tmp/bench-home/runtime-config.yaml", "/tmp/bench-home/ui", "/tmp/bench-home/data",
          "/tmp/bench-home/bin", "/tmp/bench-home/core.log"};
  RuntimeSettings settings = RuntimeSettings::from(cfg, p);

  if (argc == 3 && std::strcmp(argv[1], "--open") == 0) {
    auto text = readEncryptedFile(argv[2], kProfilePurpose);
    if (!text) return fail(text.error());
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--patch") == 0) {
    bool tun = true;
    std::map<std::string, std::string> rewrites;
    for (int i = 3; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--tun-off") {
        tun = false;
      } else if (arg == "--rewrite" && i + 1 < argc) {
        std::string pair = argv[++i];
        size_t eq = pair.find('=');
        rewrites[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
      } else {
        std::fprintf(stderr, "unknown argument %s\n", argv[i]);
        return 2;
      }
    }
    std::string text = slurp(argv[2]);
    auto doc = patchDocumentForRuntime(settings, text, tun, rewrites);
    if (!doc) return fail(doc.error());
    Error err = writeYAML((*doc)->root, [](std::string_view piece) {
      std::fwrite(piece.data(), 1, piece.size(), stdout);
      return Error();
    });
    return err ? fail(err) : 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile_bench FILE | --patch FILE [--tun-off] [--rewrite H=N]... | --open SEALED\n");
    return 2;
  }
  std::string text = slurp(argv[1]);
  auto start = std::chrono::steady_clock::now();
  auto out = patchProfileForRuntime(settings, text, true);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!out) return fail(out.error());
  std::printf("%.6f %zu\n", seconds, out->size());
  return 0;
}
