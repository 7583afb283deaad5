#include "util/fs.h"
#include "util/tail.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace tarvelnost {
namespace {

TEST(LastLinesTest, TakesTheEndOfTheFile) {
  testing::TempDir dir;
  const std::string log = dir.file("core.log");
  struct Case {
    std::string text;
    size_t count, maxBytes;
    std::vector<std::string> want;
  } cases[] = {
      {"", 10, 4096, {}},
      {"one\n", 10, 4096, {"one"}},
      {"a\nb\nc\n", 2, 4096, {"b", "c"}},
      {"a\r\nb", 10, 4096, {"a", "b"}},
      {"long first line\nx\ny\n", 10, 5, {"x", "y"}},  // the cut line is dropped
  };
  for (const auto& c : cases) {
    testing::writeText(log, c.text);
    EXPECT_EQ(lastLines(log, c.count, c.maxBytes), c.want) << c.text;
  }
  EXPECT_TRUE(lastLines(dir.file("absent"), 10).empty());
}

TEST(MkdirAllTest, FollowsThePathAsWritten) {
  testing::TempDir dir;
  ASSERT_FALSE(mkdirAll(dir.file("a/../b/c"), 0700));
  EXPECT_EQ(testing::fileMode(dir.file("a")), 0700);
  EXPECT_EQ(testing::fileMode(dir.file("b/c")), 0700);
  // An existing directory reached through ".." keeps its mode.
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_FALSE(mkdirAll(dir.file("a/../d"), 0700));
  EXPECT_EQ(testing::fileMode(dir.path()), 0755);
  EXPECT_EQ(testing::fileMode(dir.file("d")), 0700);
}

}  // namespace
}  // namespace tarvelnost
