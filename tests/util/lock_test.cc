#include "util/lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/testing.h"
#include "util/system.h"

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

// The real system whose sleeps pass no time: they are added up, and a
// test can act on each one.
class CountedSleeps : public RealSystem {
 public:
  int sleptMs = 0;
  int sleeps = 0;
  std::function<void()> onSleep;
  void sleepMs(int ms) override {
    sleptMs += ms;
    ++sleeps;
    if (onSleep) onSleep();
  }
};

TEST(FileLockTest, WaitsThroughTheSeamUpToItsLimit) {
  testing::TempDir dir;
  const std::string path = dir.file("lock");
  auto holder = FileLock::acquire(path, 0);
  ASSERT_TRUE(holder.ok()) << holder.error().text();
  CountedSleeps clock;
  ScopedSystem seam(clock);

  // Kept: the whole limit is waited, in steps, and then refused.
  auto refused = FileLock::acquire(path, 10000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sysErrno(), EWOULDBLOCK);
  EXPECT_EQ(clock.sleptMs, 10000);
  EXPECT_GT(clock.sleeps, 1);

  // No wait: one try, no sleep.
  clock.sleptMs = 0;
  EXPECT_FALSE(FileLock::acquire(path, 0).ok());
  EXPECT_EQ(clock.sleptMs, 0);

  // Released during the wait: taken at the next try.
  clock.sleeps = 0;
  clock.onSleep = [&] {
    if (clock.sleeps == 3) holder->release();
  };
  auto taken = FileLock::acquire(path, 10000);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_FALSE(freeForAnotherProcess(path));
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
