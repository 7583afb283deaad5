// The subscription refresh timer's parts: the two unit texts checked by the
// real `systemd-analyze verify`, the install and remove scripts through the
// recording shims, the interval's validation and default, and the reading
// of an installed timer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "system/service.h"
#include "tests/system/sandbox.h"
#include "util/fs.h"

namespace tarvelnost::testing {
namespace {

// Runs the real systemd-analyze on both units written into `dir` under
// their installed names; its complaints (it exits 0 for many of them)
// come back as text.
std::string verifyUnits(const TempDir& dir, const std::string& service, const std::string& timer) {
  // Each unit goes under its installed name, so systemd-analyze sees the timer and the service
  // under the base name they share when installed.
  writeText(dir.file(kUpdateServiceName), service, 0644);
  writeText(dir.file(kUpdateTimerName), timer, 0644);
  RunResult r = runProgram({"/usr/bin/systemd-analyze", "verify", "--man=no",
                            dir.file(kUpdateTimerName), dir.file(kUpdateServiceName)});
  std::string out = r.out + r.err;
  // The status is appended so that a failure with no output still differs from the empty string
  // the test expects.
  if (r.status != 0) out += "exit status " + std::to_string(r.status);
  return out;
}

TEST(AutoUpdateUnits, PassSystemdAnalyzeVerify) {
  TempDir dir;
  const std::string command = builtPath("tarvelnost-cli");
  struct Case {
    std::string home, dataDir;
    int hours;
  } cases[] = {
      {"/root", "/root/.tarvelnost-cli", 24},
      // Blanks, quotes, a backslash and specifiers stay literal.
      {"/home/a b", "/home/a b/100% \"q\" \\x/.tarvelnost-cli", 1},
      {"/root", "/srv/data", 168},
  };
  for (const auto& c : cases) {
    // The trace names the data directory, so a failure shows which of the three cases broke.
    SCOPED_TRACE(c.dataDir);
    const std::string service = updateServiceUnit(command, "root", c.home, c.dataDir);
    const std::string timer = updateTimerUnit(c.hours);
    EXPECT_EQ(verifyUnits(dir, service, timer), "");
    EXPECT_NE(service.find("\nType=oneshot\n"), std::string::npos);
    EXPECT_NE(service.find("\nUser=root\n"), std::string::npos);
    // quoteSystemdEnv must give exactly the text the unit holds, blanks, quotes and backslashes
    // included.
    EXPECT_NE(service.find("\nEnvironment=" + quoteSystemdEnv("HOME", c.home) + "\n"),
              std::string::npos);
    EXPECT_NE(service.find("\nEnvironment=" + quoteSystemdEnv("TARVELNOST_HOME", c.dataDir) + "\n"),
              std::string::npos);
    EXPECT_NE(service.find("\nExecStart=\"" + command + "\" update --reload\n"), std::string::npos);
    // The interval is written in whole hours, e.g. 24 gives "OnUnitActiveSec=24h".
    EXPECT_NE(timer.find("\nOnUnitActiveSec=" + std::to_string(c.hours) + "h\n"), std::string::npos);
    EXPECT_NE(timer.find("\nOnBootSec=5min\n"), std::string::npos);
    EXPECT_NE(timer.find("\nRandomizedDelaySec=5min\n"), std::string::npos);
    EXPECT_NE(timer.find("[Install]\nWantedBy=timers.target\n"), std::string::npos);
  }
  // The check itself catches a broken unit.
  EXPECT_NE(verifyUnits(dir, updateServiceUnit("/nonexistent/cli", "root", "/root", "/d"),
                        updateTimerUnit(24)),
            "");
}

TEST(AutoUpdateUnits, ServiceUnitSharesTheServicesUserAndEnvironment) {
  const std::string update = updateServiceUnit("/usr/local/bin/tarvelnost-cli", "100%user", "/h", "/d");
  const std::string service = serviceUnit("/usr/local/bin/tarvelnost-cli", "100%user", "/h", "/d");
  // systemd treats % as the start of a specifier, so a user named 100%user has to appear as 100%%;
  // both units must carry the same three lines.
  for (const char* line : {"\nUser=100%%user\n", "\nEnvironment=\"HOME=/h\"\n",
                           "\nEnvironment=\"TARVELNOST_HOME=/d\"\n"}) {
    EXPECT_NE(update.find(line), std::string::npos) << line;
    EXPECT_NE(service.find(line), std::string::npos) << line;
  }
}

TEST(AutoUpdateScripts, InstallAndRemoveThroughTheShims) {
  Sandbox box;
  box.shims({"sudo", "systemctl", "cp", "rm"});
  const std::string service = box.tmp() + "/tarvelnost-cli-1.service";
  // The blank in the timer's name checks that the script quotes its paths.
  const std::string timer = box.tmp() + "/tarvelnost-cli 2.timer";
  writeText(service, "service text\n");
  writeText(timer, "timer text\n");
  RunResult install =
      box.runAs({box.bin() + "/sudo", "sh", "-c", autoUpdateInstallScript(service, timer)});
  ASSERT_EQ(install.status, 0) << install.err;
  const std::vector<ShimCall> calls = box.calls();
  // Five calls: the first one, made before the copies, is left unchecked, then two copies and two
  // systemctl calls in that order.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].argv,
            (std::vector<std::string>{"cp", service, "/etc/systemd/system/tarvelnost-cli-update.service"}));
  EXPECT_EQ(calls[2].argv,
            (std::vector<std::string>{"cp", timer, "/etc/systemd/system/tarvelnost-cli-update.timer"}));
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(callLines({calls[3], calls[4]}),
            (std::vector<std::string>{uid + " systemctl daemon-reload",
                                      uid + " systemctl enable --now tarvelnost-cli-update.timer"}));
  // The cp shim leaves each copy at copiedFile() plus the destination's base name, so the copied
  // text can be compared.
  EXPECT_EQ(readText(box.copiedFile() + ".tarvelnost-cli-update.service"), "service text\n");
  EXPECT_EQ(readText(box.copiedFile() + ".tarvelnost-cli-update.timer"), "timer text\n");

  // A failing step stops the script with its status.
  std::remove(box.shimLog().c_str());
  // With cp failing with 3, only one call is recorded, so the script stops at the first copy and
  // exits with that copy's status.
  RunResult failed = box.runAs({"/bin/sh", "-c", autoUpdateInstallScript(service, timer)},
                               {{"SHIM_CP_STATUS", "3"}});
  EXPECT_EQ(failed.status, 3);
  EXPECT_EQ(box.calls().size(), 1u);

  // Removal goes on when the timer was never enabled.
  std::remove(box.shimLog().c_str());
  RunResult removed =
      box.runAs({"/bin/sh", "-c", autoUpdateRemoveScript()}, {{"SHIM_SYSTEMCTL_STATUS", "1"}});
  EXPECT_EQ(removed.status, 1) << "the last step's status: daemon-reload";
  EXPECT_EQ(callLines(box.calls()),
            autoUpdateRemovalCalls(uid));
  std::remove(box.shimLog().c_str());
  // With every shim succeeding, removal exits 0.
  EXPECT_EQ(box.runAs({"/bin/sh", "-c", autoUpdateRemoveScript()}).status, 0);
}

TEST(AutoUpdateInterval, WholeHoursFromOneToOneHundredSixtyEight) {
  struct Case {
    const char* text;
    int want;  // 0: refused
  } cases[] = {
      {"1", 1}, {"24", 24}, {"168", 168}, {"024", 24},
      {"0", 0}, {"169", 0}, {"", 0}, {"-1", 0}, {"+5", 0}, {" 5", 0}, {"5 ", 0},
      {"1.5", 0}, {"5h", 0}, {"12abc", 0}, {"99999999999", 0}, {"二十四", 0},
  };
  for (const auto& c : cases) {
    auto got = parseUpdateHours(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(),
                std::string("更新间隔须为 1 到 168 之间的整数小时: \"") + c.text + "\"");
    }
  }
  struct Default {
    int64_t hint;
    int want;
  } defaults[] = {{0, 24}, {-5, 24}, {1, 1}, {12, 12}, {168, 168}, {720, 168}};
  for (const auto& d : defaults) EXPECT_EQ(defaultUpdateHours(d.hint), d.want) << d.hint;
}

TEST(AutoUpdateState, ReadFromTheInstalledTimer) {
  TempDir dir;
  EXPECT_FALSE(readAutoUpdate(dir.path()).installed);
  writeText(dir.file(kUpdateTimerName), updateTimerUnit(6));
  autoUpdateState on = readAutoUpdate(dir.path());
  EXPECT_TRUE(on.installed);
  EXPECT_EQ(on.hours, 6);
  // A timer file whose interval is not in whole hours still counts as installed, with hours 0.
  writeText(dir.file(kUpdateTimerName), "[Timer]\nOnUnitActiveSec=90min\n");
  on = readAutoUpdate(dir.path());
  EXPECT_TRUE(on.installed);
  EXPECT_EQ(on.hours, 0);
}

TEST(AutoUpdateSystemd, RefusedWithoutARunningSystemd) {
  TempDir dir;
  // The returned Error is false when all is well: an existing directory passes, while a missing
  // path or a regular file is refused.
  EXPECT_FALSE(requireRunningSystemd(dir.path()));
  Error err = requireRunningSystemd(dir.file("missing"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "系统没有运行 systemd，无法安装自动更新定时器");
  writeText(dir.file("file"), "");
  EXPECT_TRUE(requireRunningSystemd(dir.file("file")));
}

}  // namespace
}  // namespace tarvelnost::testing
