// The one-way layers of the program's folders: a folder includes only
// itself and the folders below it that ARCHITECTURE.md allows, and the
// tests of a module do not include app.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/testing.h"

namespace tarvelnost {
namespace {

namespace fs = std::filesystem;

// Each folder of the library and the folders it may include besides
// itself. app (with app/commands) sits on top and may include them all;
// tools (the stand-ins) sit beside the program and see util only.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"util", {}},
    {"config", {"util"}},
    {"provider", {"util", "config"}},
    {"profile", {"util", "config", "provider"}},
    {"core", {"util", "config"}},
    {"control", {"util"}},
    {"system", {"util"}},
    {"app", {"util", "config", "provider", "profile", "core", "control", "system"}},
    // The development stand-ins link the program's util library alone.
    {"tools", {"util"}},
};

// The quoted includes of a source file (.h or .cc), in order.
std::vector<std::string> includesOf(const fs::path& file) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, kInclude)) out.push_back(m[1]);
  }
  return out;
}

// The source files under `dir`, when it exists.
std::vector<fs::path> sourcesUnder(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".h" || ext == ".cc")) out.push_back(entry.path());
  }
  return out;
}

// "<file>: includes <header>" for every include of a folder that the
// including folder may not see, under the source tree `root`. The tests of
// a module (tests/<module>) test it through what lies below app: a test
// that needs app tests a command and lives in tests/app.
std::vector<std::string> layerViolations(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& [folder, allowed] : kAllowed) {
    for (const fs::path& file : sourcesUnder(root / folder)) {
      for (const std::string& header : includesOf(file)) {
        size_t slash = header.find('/');
        if (slash == std::string::npos) continue;  // generated, beside the build
        const std::string target = header.substr(0, slash);
        if (target == folder || allowed.count(target)) continue;
        out.push_back(fs::relative(file, root).string() + ": includes " + header);
      }
    }
    if (folder == "app") continue;
    for (const fs::path& file : sourcesUnder(root / "tests" / folder)) {
      for (const std::string& header : includesOf(file)) {
        if (header.rfind("app/", 0) != 0) continue;
        out.push_back(fs::relative(file, root).string() + ": includes " + header);
      }
    }
  }
  return out;
}

TEST(Layers, NoFolderIncludesAFolderAboveIt) {
  std::vector<std::string> violations = layerViolations(testing::sourcePath(""));
  std::string list;
  for (const std::string& v : violations) list += v + "\n";
  EXPECT_TRUE(violations.empty()) << list;
}

TEST(Layers, TheCheckCatchesAnUpwardInclude) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "config");
  fs::create_directories(root / "app" / "commands");
  std::ofstream(root / "config" / "a.h") << "#include \"util/error.h\"\n#include \"app/context.h\"\n";
  std::ofstream(root / "app" / "commands" / "b.cc") << "#include \"system/tun.h\"\n";
  std::ofstream(root / "config" / "c.cc") << "  #  include \"tests/support/testing.h\"\n";
  // A module's tests may use test helpers and the modules, not app; the
  // tests of app may use everything.
  fs::create_directories(root / "tests" / "provider");
  fs::create_directories(root / "tests" / "app");
  std::ofstream(root / "tests" / "provider" / "d_test.cc")
      << "#include \"tests/support/testing.h\"\n#include \"config/config.h\"\n#include \"app/commands.h\"\n";
  std::ofstream(root / "tests" / "app" / "e_test.cc") << "#include \"app/commands.h\"\n";
  // A stand-in may use util, nothing else of the program.
  fs::create_directories(root / "tools" / "standin");
  std::ofstream(root / "tools" / "standin" / "f.cc") << "#include \"util/url.h\"\n#include \"config/config.h\"\n";
  std::vector<std::string> violations = layerViolations(root);
  std::sort(violations.begin(), violations.end());
  EXPECT_EQ(violations, (std::vector<std::string>{"config/a.h: includes app/context.h",
                                                  "config/c.cc: includes tests/support/testing.h",
                                                  "tests/provider/d_test.cc: includes app/commands.h",
                                                  "tools/standin/f.cc: includes config/config.h"}));
}

}  // namespace
}  // namespace tarvelnost
