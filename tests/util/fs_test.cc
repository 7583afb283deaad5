/*
 * Checks that mkdirAll walks ".." step by step on the real filesystem.
 */
#include "util/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace tarvelnost {
namespace {

TEST(MkdirAllTest, FollowsThePathAsWritten) {
  testing::TempDir dir;
  // "a" is created too, so the path is not cleaned before walking; new directories get the given
  // mode.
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
