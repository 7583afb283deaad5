// The one-way layers of the program's folders: a folder includes only
// itself and the folders below it that ARCHITECTURE.md allows.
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
// itself. app (with app/commands) sits on top and may include them all.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"util", {}},
    {"config", {"util"}},
    {"provider", {"util", "config"}},
    {"profile", {"util", "config", "provider"}},
    {"core", {"util", "config"}},
    {"control", {"util"}},
    {"system", {"util"}},
    {"app", {"util", "config", "provider", "profile", "core", "control", "system"}},
};

// "<file>: includes <header>" for every include of a folder that the
// including folder may not see, under the source tree `root`.
std::vector<std::string> layerViolations(const fs::path& root) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> out;
  for (const auto& [folder, allowed] : kAllowed) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, kInclude)) continue;
        const std::string header = m[1];
        size_t slash = header.find('/');
        if (slash == std::string::npos) continue;  // generated, beside the build
        const std::string target = header.substr(0, slash);
        if (target == folder || allowed.count(target)) continue;
        out.push_back(fs::relative(entry.path(), root).string() + ": includes " + header);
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
  std::vector<std::string> violations = layerViolations(root);
  std::sort(violations.begin(), violations.end());
  EXPECT_EQ(violations, (std::vector<std::string>{"config/a.h: includes app/context.h",
                                                  "config/c.cc: includes tests/support/testing.h"}));
}

}  // namespace
}  // namespace tarvelnost
