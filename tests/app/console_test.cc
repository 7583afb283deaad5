// `ui`: the console files put in place and the address printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/bundle.h"
#include "tests/support/testing.h"

namespace tarvelnost {
namespace {

using testing::RunOptions;
using testing::TempDir;

// Builds run options that point TARVELNOST_HOME at the given temporary directory, so the console
// lands under it.
RunOptions inHome(const TempDir& home) { return RunOptions{.env = {{"TARVELNOST_HOME", home.path()}}}; }

TEST(UiCommand, WritesTheConsoleAndPrintsTheConfiguredAddressWithoutACore) {
  TempDir home;
  testing::writeText(home.file("config.json"), R"({"controller": "127.0.0.1:19876"})");
  // A stale, edited copy is replaced by the carried one.
  std::filesystem::create_directory(home.file("ui"));
  // The edited app.js already exists with mode 0644, so the checks below show that ui overwrites
  // existing content rather than only creating missing files.
  testing::writeText(home.file("ui/app.js"), "edited", 0644);

  // The extra words are not read and do not change the result; no core is running, hence the hint
  // to start one.
  testing::RunResult r = testing::runCli({"ui", "extra", "words"}, inHome(home));

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "本地 Web UI: http://127.0.0.1:19876/ui\n需要先启动核心: tarvelnost-cli start\n");
  for (const char* name : {"index.html", "app.js", "style.css"}) {
    std::string path = home.file(std::string("ui/") + name);
    auto carried = embeddedFile(std::string("ui/") + name);
    ASSERT_TRUE(carried) << name;
    EXPECT_EQ(testing::readText(path), std::string(*carried)) << name;
    EXPECT_EQ(testing::fileMode(path), 0644) << name;
  }
  // No "@TARVELNOST_" marker may remain in the written app.js.
  EXPECT_EQ(testing::readText(home.file("ui/app.js")).find("@TARVELNOST_"), std::string::npos);
}

TEST(UiCommand, FailsWhenTheConsoleCannotBeWritten) {
  TempDir home;
  // A regular file named ui stands where the directory goes, so writing the console fails, with
  // status 1 and an "错误:" message.
  testing::writeText(home.file("ui"), "a file where the console directory belongs");

  testing::RunResult r = testing::runCli({"ui"}, inHome(home));

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("错误:", 0), 0u) << r.err;
}

}  // namespace
}  // namespace tarvelnost
