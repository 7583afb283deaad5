#include "util/lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace tarvelnost {
namespace {

// Whether another process could take the lock at once.
bool freeForAnotherProcess(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(FileLock::acquire(path, 0).ok() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileLockTest, ExcludesOtherHoldersUntilReleased) {
  testing::TempDir dir;
  const std::string path = dir.file("lock");
  auto first = FileLock::acquire(path, 0);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(testing::fileMode(path), 0600);
  EXPECT_FALSE(freeForAnotherProcess(path));
  // A second descriptor in the same process is another holder too.
  auto second = FileLock::acquire(path, 200);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().sysErrno(), EWOULDBLOCK);

  first->release();
  EXPECT_TRUE(freeForAnotherProcess(path));
  EXPECT_TRUE(FileLock::acquire(path, 0).ok());
}

TEST(FileLockTest, RefusesASymbolicLink) {
  testing::TempDir dir;
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("lock").c_str()), 0);
  auto lock = FileLock::acquire(dir.file("lock"), 0);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().sysErrno(), ELOOP);
  EXPECT_EQ(testing::fileMode(dir.file("elsewhere")), -1);
}

}  // namespace
}  // namespace tarvelnost
