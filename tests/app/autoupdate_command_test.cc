// `autoupdate`: its words and interval checked before anything is
// installed, the refusal without a running systemd, and the status from
// the record.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "system/service.h"
#include "tests/support/testing.h"

namespace tarvelnost::testing {
namespace {

// Each test gets its own TempDir, with the data directory at its "data" entry; every run of the
// program is pointed there through TARVELNOST_HOME, so no test sees another's record.
class AutoUpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(home().c_str(), 0700);
    // fileMode gives -1 for a missing path. A refresh timer unit already installed on the machine
    // could change what status reports, so the tests are skipped rather than expecting "未开启".
    if (fileMode(std::string(kServiceUnitDir) + "/" + kUpdateTimerName) != -1) {
      GTEST_SKIP() << "this machine has the refresh timer installed";
    }
  }
  void writeConfig(const nlohmann::json& cfg) { writeText(home() + "/config.json", cfg.dump()); }
  std::string home() const { return dir_.file("data"); }
  RunResult cli(const std::vector<std::string>& args) {
    RunOptions o;
    // TZ is fixed to UTC so the time printed for subscription_updated_at is the same on every
    // machine, whatever its local zone.
    o.env = {{"TARVELNOST_HOME", home()}, {"TZ", "UTC"}};
    return runCli(args, o);
  }
  TempDir dir_;
};

TEST_F(AutoUpdateCommandTest, StatusShowsTheIntervalAndTheLastRefresh) {
  struct Case {
    nlohmann::json cfg;
    std::string out;
  } cases[] = {
      {nlohmann::json::object(), "自动更新: 未开启\n更新间隔: 24 小时\n上次更新: 无\n"},
      {{{"profile_update_interval", 12}, {"subscription_updated_at", 1797518689}},
       "自动更新: 未开启\n更新间隔: 12 小时\n上次更新: 2026-12-17 14:44:49\n"},
      // A provider's hint past a week is brought into range.
      {{{"profile_update_interval", 720}}, "自动更新: 未开启\n更新间隔: 168 小时\n上次更新: 无\n"},
  };
  // Each configuration is checked with a bare autoupdate, an explicit status and a padded,
  // capitalised " Status ", so the word is trimmed and matched regardless of case. An empty record
  // shows the 24-hour default and no last refresh, and a hint of 720 hours is clamped to 168.
  for (const Case& c : cases) {
    writeConfig(c.cfg);
    for (auto args : {std::vector<std::string>{"autoupdate"}, {"autoupdate", "status"}, {"autoupdate", " Status "}}) {
      RunResult r = cli(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, c.out) << c.cfg.dump();
    }
  }
}

TEST_F(AutoUpdateCommandTest, WordsAndIntervalsAreCheckedFirst) {
  const std::string usage = "用法: tarvelnost-cli autoupdate [on [--every 小时]|off|status]";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"autoupdate", "on", "--every", "0"}, "更新间隔须为 1 到 168 之间的整数小时: \"0\""},
      {{"autoupdate", "on", "--every", "169"}, "更新间隔须为 1 到 168 之间的整数小时: \"169\""},
      {{"autoupdate", "开启", "--every=abc"}, "更新间隔须为 1 到 168 之间的整数小时: \"abc\""},
      {{"autoupdate", "enable", "--every", "1.5"}, "更新间隔须为 1 到 168 之间的整数小时: \"1.5\""},
      {{"autoupdate", "on", "--every"}, "flag needs an argument: -every"},
      {{"autoupdate", "on", "12"}, usage},
      {{"autoupdate", "off", "now"}, usage},
      {{"autoupdate", "status", "--json"}, usage},
      {{"autoupdate", "--every", "12"}, usage},
      {{"autoupdate", "bogus"}, usage},
  };
  // Every rejection ends with status 1 and nothing on standard output. Intervals must be whole
  // hours from 1 to 168, "--every=abc" is read like "--every abc", "开启" and "enable" act as on,
  // and extra words or --every without on give the usage line.
  for (const Case& c : cases) {
    RunResult r = cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误: " + c.message + "\n");
  }
}

TEST_F(AutoUpdateCommandTest, OnAndOffNeedARunningSystemd) {
  // Runs only where /run/systemd/system is absent. The message names installing for on, with or
  // without --every, and closing for off or "关闭".
  if (fileMode("/run/systemd/system") != -1) GTEST_SKIP() << "systemd runs on this machine";
  writeConfig({{"profile_update_interval", 6}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"autoupdate", "on"}, "错误: 系统没有运行 systemd，无法安装自动更新定时器\n"},
      {{"autoupdate", "on", "--every", "12"}, "错误: 系统没有运行 systemd，无法安装自动更新定时器\n"},
      {{"autoupdate", "off"}, "错误: 系统没有运行 systemd，无法关闭自动更新定时器\n"},
      {{"autoupdate", "关闭"}, "错误: 系统没有运行 systemd，无法关闭自动更新定时器\n"},
  };
  for (const Case& c : cases) {
    RunResult r = cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tarvelnost::testing
