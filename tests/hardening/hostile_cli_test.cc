// The built program against hostile peers, with its real time limit: the
// panel behind `update` and the controller behind `nodes`, `use`, `mode`
// and `status`. Each run ends with an error of its own (or its ordinary
// output), is not killed by a signal and leaves the stored files as they
// were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "tests/hardening/hostile_server.h"
#include "tests/support/testing.h"
#include "util/fs.h"

namespace tarvelnost {
namespace {

using testing::Abuse;

class HostileCli : public ::testing::TestWithParam<Abuse> {};

TEST_P(HostileCli, RunsEndCleanlyAndKeepTheStoredFiles) {
  testing::NoProxyEnvironment noProxy;
  testing::HostileServer server(GetParam());
  testing::TempDir dir;
  config cfg;
  cfg.Email = "user@example.com";
  cfg.Token = "Bearer t";
  cfg.APIBaseURL = server.url();
  cfg.Controller = server.hostPort();
  ASSERT_FALSE(saveConfig(dir.file("config.json"), cfg));
  ASSERT_FALSE(writeEncryptedFile(dir.file("profile.yaml.enc"), "proxies: []\n", "profile"));
  const std::string configBefore = testing::readText(dir.file("config.json"));
  const std::string profileBefore = testing::readText(dir.file("profile.yaml.enc"));

  std::vector<std::vector<std::string>> commands = {{"update"}, {"nodes"}, {"use", "1"},
                                                    {"mode", "global"}, {"status"}};
  // A body that never ends costs the full 20 seconds per request: one
  // command through the program is enough to show the limit holds.
  if (GetParam() == Abuse::endless || GetParam() == Abuse::drip) commands = {{"update"}};
  // 200 MB per request: the panel and one controller request suffice.
  if (GetParam() == Abuse::huge) commands = {{"update"}, {"nodes"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    testing::RunOptions options;
    options.env = {{"TARVELNOST_HOME", dir.path()}, {"TARVELNOST_API", std::nullopt},
                   {"TARVELNOST_CORE", std::nullopt}};
    options.timeoutMs = 120000;
    testing::RunResult r = testing::runCli(args, options);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
    if (r.status == 1) EXPECT_EQ(r.err.rfind("错误: ", 0), 0u) << r.err;
    EXPECT_EQ(testing::readText(dir.file("config.json")), configBefore);
    EXPECT_EQ(testing::readText(dir.file("profile.yaml.enc")), profileBefore);
    EXPECT_EQ(server.ftpConnections(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Abuses, HostileCli,
                         ::testing::Values(Abuse::huge, Abuse::endless, Abuse::deepNesting,
                                           Abuse::redirectLoop, Abuse::redirectFile,
                                           Abuse::redirectFtp),
                         [](const auto& info) { return std::string(testing::abuseName(info.param)); });

}  // namespace
}  // namespace tarvelnost
