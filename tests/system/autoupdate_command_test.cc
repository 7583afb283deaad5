// `autoupdate on|off|status` end to end as root in a private mount
// namespace: a private /run that has /run/systemd/system (systemd "runs"),
// /etc/systemd/system a sandbox folder, and the recording shims for
// systemctl, cp and rm, so nothing real is installed or enabled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/service.h"
#include "tests/system/sandbox.h"

namespace tarvelnost::testing {
namespace {

// Runs the program with `args` where /run/systemd/system exists.
RunResult withSystemd(const Sandbox& box, const std::vector<std::string>& args) {
  std::vector<std::string> words = {
      "-c", "/bin/mount -t tmpfs tmpfs /run && /bin/mkdir -p /run/systemd/system && exec \"$0\" \"$@\"",
      builtPath("tarvelnost-cli")};
  words.insert(words.end(), args.begin(), args.end());
  return box.cliIsolated(words, {}, "/bin/sh");
}

TEST(AutoUpdateCommand, OnInstallsBothUnitsAndOffRemovesThem) {
  if (!canIsolate()) GTEST_SKIP() << "needs root for a private mount namespace";
  Sandbox box;
  box.shims({"systemctl", "cp", "rm"});
  // The provider's hint is the interval unless --every names one.
  box.writeConfig(R"({"profile_update_interval": 6})");
  const std::string uid = std::to_string(box.uid());
  const std::string self = builtPath("tarvelnost-cli");
  const std::string service = box.copiedFile() + "." + kUpdateServiceName;
  const std::string timer = box.copiedFile() + "." + kUpdateTimerName;

  struct Case {
    std::vector<std::string> args;
    int hours;
  } cases[] = {{{"autoupdate", "on"}, 6}, {{"autoupdate", "开启", "--every", "12"}, 12}};
  for (const Case& c : cases) {
    ::unlink(box.shimLog().c_str());
    RunResult on = withSystemd(box, c.args);
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "自动更新已开启: 每 " + std::to_string(c.hours) + " 小时刷新订阅\n");
    const std::vector<ShimCall> calls = box.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].argv.back(), "/etc/systemd/system/tarvelnost-cli-update.service");
    EXPECT_EQ(calls[1].argv.back(), "/etc/systemd/system/tarvelnost-cli-update.timer");
    EXPECT_EQ(callLines({calls[2], calls[3]}),
              (std::vector<std::string>{uid + " systemctl daemon-reload",
                                        uid + " systemctl enable --now tarvelnost-cli-update.timer"}));
    // The same user, home and data directory as the service's unit.
    EXPECT_EQ(readText(service), updateServiceUnit(self, "root", box.home(), box.data()));
    EXPECT_EQ(readText(timer), updateTimerUnit(c.hours));
    EXPECT_TRUE(box.tmpFiles().empty());
  }

  // What status reads is the installed timer.
  writeText(box.fakeUnitDir() + "/" + kUpdateTimerName, updateTimerUnit(12), 0644);
  RunResult status = box.cliIsolated({"autoupdate"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "自动更新: 已开启\n更新间隔: 12 小时\n上次更新: 无\n");

  ::unlink(box.shimLog().c_str());
  RunResult off = withSystemd(box, {"autoupdate", "off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "自动更新已关闭\n");
  EXPECT_EQ(callLines(box.calls()),
            autoUpdateRemovalCalls(uid));
}

}  // namespace
}  // namespace tarvelnost::testing
