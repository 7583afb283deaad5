#include "util/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testing.h"

namespace tarvelnost {
namespace {

// Exit status of `sh -c script` run through the seam.
int shell(const std::string& script) {
  auto r = sys().run({"/bin/sh", "-c", script}, {});
  return r.ok() ? r->exitStatus : -1;
}

TEST(ChildDescriptorsTest, ChildGetsOnlyItsStandardStreams) {
  // Inheritable descriptors of the caller: a pipe (as a shell's command
  // substitution hands over) and a plain file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  for (int fd : {fds[0], fds[1], file}) {
    EXPECT_EQ(shell("[ -e /proc/$$/fd/" + std::to_string(fd) + " ]"), 1) << "fd " << fd;
  }
  EXPECT_EQ(shell("[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/1 ] && [ -e /proc/$$/fd/2 ]"), 0);

  // The write end closes with the child: a reader sees end of file at once
  // although the child lives on.
  auto pid = sys().spawn({"/bin/sleep", "30"}, {});
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  ::close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  sys().kill(*pid, SIGKILL);
  (void)sys().wait(*pid);
  ::close(fds[0]);
  ::close(file);
}

TEST(ChildDescriptorsTest, FailedStartLeaksNoDescriptor) {
  testing::TempDir dir;
  std::string log = dir.file("out.log");
  // In a child process: only the standard streams open and room for two
  // more, which the start's input and output files take, so its pipe fails.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    struct rlimit limit {5, 5};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    ChildOptions options;
    options.stdinPath = "/dev/null";
    options.outputPath = log;
    auto started = RealSystem().spawn({"/bin/true"}, options);
    if (started.ok()) ::_exit(11);
    if (started.error().sysErrno() != EMFILE) ::_exit(12);
    int again = ::open("/dev/null", O_RDONLY);
    ::_exit(again == 3 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "13: descriptors left open after the failed start";
}

}  // namespace
}  // namespace tarvelnost
