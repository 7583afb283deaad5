// The built program against hostile peers, with its real time limit: the
// panel behind `update` and the controller behind `nodes`, `use`, `mode`
// and `status`. Each run ends with an error of its own (or its ordinary
// output), is not killed by a signal and leaves the stored files as they
// were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/hardening/hostile_server.h"
#include "tests/support/testing.h"
#include "util/fs.h"

namespace tarvelnost {
namespace {

using testing::Abuse;

// Peak memory a command may reach against a hostile peer: the largest
// accepted body (64 MiB) with room for one copy and the program itself.
constexpr long kPeakMemoryLimitKiB = 256 * 1024;

// The sanitizer's quarantine keeps freed blocks resident for a while;
// measured without it, the figure is the program's own.
std::string measuringAsanOptions() {
  const char* current = std::getenv("ASAN_OPTIONS");
  return std::string(current ? current : "") + (current && *current ? ":" : "") +
         "quarantine_size_mb=1";
}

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
                   {"TARVELNOST_CORE", std::nullopt}, {"ASAN_OPTIONS", measuringAsanOptions()}};
    options.timeoutMs = 120000;
    options.measureMemory = true;
    testing::RunResult r = testing::runCli(args, options);
    std::printf("[ figure ] %s against %s: peak memory %ld KiB\n", args[0].c_str(),
                testing::abuseName(GetParam()), r.maxRssKiB);
    EXPECT_LT(r.maxRssKiB, kPeakMemoryLimitKiB);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
    if (r.status == 1) {
      EXPECT_EQ(r.err.rfind("错误: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(testing::readText(dir.file("config.json")), configBefore);
    EXPECT_EQ(testing::readText(dir.file("profile.yaml.enc")), profileBefore);
    EXPECT_EQ(server.ftpConnections(), 0u);
  }
}

// A panel that answers normally and a subscription that never ends: the
// download stops at its limit, memory stays bounded, nothing is stored.
TEST(HostileSubscription, EndlessBodyStopsAtItsLimit) {
  testing::NoProxyEnvironment noProxy;
  testing::LoopbackHttp http;
  std::atomic<int> downloads{0};
  http.server.Get("/api/v1/user/getSubscribe", [&](const httplib::Request&, httplib::Response& res) {
    std::string sub = http.url() + "/api/v1/client/subscribe?token=t";
    res.set_content(R"({"status":"success","data":{"subscribe_url":")" + sub + R"("}})",
                    "application/json");
  });
  http.server.Get("/api/v1/client/subscribe", [&](const httplib::Request&, httplib::Response& res) {
    ++downloads;
    res.set_chunked_content_provider("text/yaml", [first = true](size_t, httplib::DataSink& sink) mutable {
      static const std::string piece(64 * 1024, ' ');
      if (first) {
        first = false;
        return sink.write("proxies:\n", 9);
      }
      return sink.write(piece.data(), piece.size());
    });
  });
  http.start();
  testing::TempDir dir;
  config cfg;
  cfg.Token = "Bearer t";
  cfg.APIBaseURL = http.url();
  ASSERT_FALSE(saveConfig(dir.file("config.json"), cfg));
  ASSERT_FALSE(writeEncryptedFile(dir.file("profile.yaml.enc"), "proxies: []\n", "profile"));
  const std::string configBefore = testing::readText(dir.file("config.json"));
  const std::string profileBefore = testing::readText(dir.file("profile.yaml.enc"));

  testing::RunOptions options;
  options.env = {{"TARVELNOST_HOME", dir.path()}, {"TARVELNOST_API", std::nullopt},
                 {"ASAN_OPTIONS", measuringAsanOptions()}};
  options.timeoutMs = 120000;
  options.measureMemory = true;
  testing::RunResult r = testing::runCli({"update"}, options);
  std::printf("[ figure ] update against an endless subscription: peak memory %ld KiB, %d downloads\n",
              r.maxRssKiB, downloads.load());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("服务器响应内容超过 64 MiB 上限，已中止"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("token=t"), std::string::npos) << "the address's token is not shown";
  EXPECT_LT(r.maxRssKiB, kPeakMemoryLimitKiB);
  EXPECT_EQ(testing::readText(dir.file("config.json")), configBefore);
  EXPECT_EQ(testing::readText(dir.file("profile.yaml.enc")), profileBefore);
}

// Replies that cost far more to hold as a tree than as text: nested
// arrays as large as each peer's limit allows (the controller's 64 MiB, the
// panel's 8 MiB), and the panel's reply as many small objects. The commands
// that read them stay under 200 MiB and end with an error of their own.
TEST(HostileReplies, TreesCostingMoreThanTheirTextStayBounded) {
  constexpr long kLimitKiB = 200 * 1024;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string body;
  };
  const std::string nestedController(60u << 20, '[');
  const std::string nestedPanel((8u << 20) - 1, '[');
  std::string flatPanel = "[";
  while (flatPanel.size() < (8u << 20) - 4) flatPanel += "{},";
  flatPanel += "{}]";
  const Case cases[] = {
      {"status --json, 60 MiB nested", {"status", "--json"}, nestedController},
      {"doctor, 60 MiB nested", {"doctor"}, nestedController},
      {"update, 8 MiB nested", {"update"}, nestedPanel},
      {"update, 8 MiB of small objects", {"update"}, flatPanel},
  };
  testing::NoProxyEnvironment noProxy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LoopbackHttp http;
    http.server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.body, "application/json");
    });
    http.server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.body, "application/json");
    });
    http.start();
    testing::TempDir dir;
    config cfg;
    cfg.Email = "user@example.com";
    cfg.Token = "Bearer t";
    cfg.APIBaseURL = http.url();
    cfg.Controller = "127.0.0.1:" + std::to_string(http.port());
    ASSERT_FALSE(saveConfig(dir.file("config.json"), cfg));
    ASSERT_FALSE(writeEncryptedFile(dir.file("profile.yaml.enc"), "proxies: []\n", "profile"));
    testing::RunOptions options;
    options.env = {{"TARVELNOST_HOME", dir.path()}, {"TARVELNOST_API", std::nullopt},
                   {"TARVELNOST_CORE", std::nullopt}, {"ASAN_OPTIONS", measuringAsanOptions()}};
    options.timeoutMs = 120000;
    options.measureMemory = true;
    testing::RunResult r = testing::runCli(c.args, options);
    std::printf("[ figure ] %s: peak memory %ld KiB\n", c.what, r.maxRssKiB);
    EXPECT_LT(r.maxRssKiB, kLimitKiB);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Abuses, HostileCli,
                         ::testing::Values(Abuse::huge, Abuse::endless, Abuse::deepNesting,
                                           Abuse::redirectLoop, Abuse::redirectFile,
                                           Abuse::redirectFtp),
                         [](const auto& info) { return std::string(testing::abuseName(info.param)); });

}  // namespace
}  // namespace tarvelnost
