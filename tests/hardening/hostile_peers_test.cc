// Peers that misbehave on purpose: a panel, remote document, subscription
// server or controller answering huge, endless, dripping, deeply nested or
// redirecting replies. Every request must end within its time limit with
// an error (or the ordinary result), leave the stored files alone and not
// crash the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "config/config.h"
#include "control/proxies.h"
#include "profile/subscription.h"
#include "provider/api_client.h"
#include "tests/hardening/hostile_server.h"
#include "tests/support/peers.h"
#include "tests/support/testing.h"
#include "util/fs.h"

namespace tarvelnost {
namespace {

using testing::LoopbackHttp;
using testing::RawPeer;
using testing::TempDir;
using testing::Abuse;
using testing::HostileServer;
using testing::abuseName;

constexpr int kShortLimitMs = 2000;

paths pathsIn(const std::string& home) {
  return paths{home,          home + "/config.json", home + "/profile.yaml.enc",
               home + "/runtime-config.yaml", home + "/ui", home + "/data", home + "/bin",
               home + "/core.log"};
}

// A data directory with a saved configuration and a sealed profile, and a
// context whose client has a short time limit.
class HostileFixture : public ::testing::TestWithParam<Abuse> {
 protected:
  HostileFixture() : ctx(cfg, pathsIn(dir.path())) {
    cfg.Email = "user@example.com";
    cfg.Token = "Bearer login-token";
    cfg.Controller = "127.0.0.1:9";
    cfg.MixedPort = 7890;
    cfg.SubscribeURL = "http://127.0.0.1:9/old";
    EXPECT_FALSE(saveConfig(ctx.paths.configFile, cfg));
    EXPECT_FALSE(writeEncryptedFile(ctx.paths.profileEnc, "proxies: []\n", "profile"));
    testing::writeText(ctx.paths.runtimeProfile, "mixed-port: 7890\n");
    storedBefore = stored();
    ctx.api.timeoutMs = kShortLimitMs;
  }

  std::string stored() {
    return testing::readText(ctx.paths.configFile) + "\n--\n" +
           testing::readText(ctx.paths.profileEnc) + "\n--\n" +
           testing::readText(ctx.paths.runtimeProfile);
  }

  // Runs `body` with standard output captured and returns its error.
  Error quietly(const std::function<Error()>& body) {
    ::testing::internal::CaptureStdout();
    Error err = body();
    std::fflush(stdout);
    printed = ::testing::internal::GetCapturedStdout();
    return err;
  }

  testing::NoProxyEnvironment noProxy;
  TempDir dir;
  config cfg;
  commandContext ctx;
  std::string storedBefore;
  std::string printed;
};

// The Chinese texts a failed provider request may end with, or the
// transport library's own words for the redirect faults (passed through
// unchanged by the request layer).
bool providerFailureText(const std::string& text) {
  for (const char* known : {"请求超时，请检查网络后重试", "服务器响应格式异常", "服务器响应异常",
                            "MiB 上限，已中止",
                            "redirects followed", "Unsupported protocol", "not supported",
                            "Protocol"}) {
    if (text.find(known) != std::string::npos) return true;
  }
  return false;
}

using Panel = HostileFixture;

TEST_P(Panel, JSONRequestEndsWithAnError) {
  HostileServer server(GetParam());
  nlohmann::json out;
  Error err = ctx.api.getJSONWithBase(server.url(), "/api/v1/user/getSubscribe", "tok", {}, out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(providerFailureText(err.text())) << err.text();
  EXPECT_EQ(server.ftpConnections(), 0u);
  EXPECT_EQ(stored(), storedBefore);
}

TEST_P(Panel, HealthCheckSaysUnhealthy) {
  HostileServer server(GetParam());
  EXPECT_FALSE(ctx.api.healthy(server.url()));
  EXPECT_EQ(server.ftpConnections(), 0u);
}

TEST_P(Panel, RemoteDocumentGivesNoCandidate) {
  HostileServer server(GetParam());
  ctx.api.discovery.bootstrapURLs = {server.url() + "/doc"};
  ctx.api.discovery.remoteConfigKey = std::string(16, 'k');
  cfg.APIBaseURL.clear();
  cfg.RemoteConfigText.clear();
  testing::ScopedEnv noOverride("TARVELNOST_API", std::nullopt);
  Error err = ctx.api.ensureAPI(ForceDiscovery::yes);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "暂时无法获取服务器线路");
  EXPECT_EQ(server.ftpConnections(), 0u);
  EXPECT_EQ(stored(), storedBefore);
}

TEST_P(Panel, SubscriptionRefreshFailsAndKeepsTheStoredFiles) {
  HostileServer server(GetParam());
  cfg.APIBaseURL = server.url();
  testing::ScopedEnv noOverride("TARVELNOST_API", std::nullopt);
  Error err = quietly([&] { return update(ctx, {}); });
  ASSERT_TRUE(err) << printed;
  EXPECT_FALSE(err.text().empty());
  EXPECT_EQ(server.ftpConnections(), 0u);
  EXPECT_EQ(stored(), storedBefore);
}

TEST_P(Panel, ProfileDownloadFailsOnEveryCandidate) {
  HostileServer server(GetParam());
  cfg.APIBaseURL = server.url();
  auto got = downloadProfile(ctx.api, cfg.NodeHostRewrite, server.url() + "/api/v1/client/subscribe?token=t");
  ASSERT_FALSE(got);
  EXPECT_TRUE(providerFailureText(got.error().text()) ||
              got.error().text().find("订阅") != std::string::npos)
      << got.error().text();
  EXPECT_EQ(server.ftpConnections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Abuses, Panel,
                         ::testing::Values(Abuse::huge, Abuse::endless, Abuse::drip,
                                           Abuse::deepNesting, Abuse::redirectLoop,
                                           Abuse::redirectFile, Abuse::redirectFtp),
                         [](const auto& info) { return std::string(abuseName(info.param)); });

// A subscription whose body is a deeply nested (but Clash-looking) YAML
// document: the refresh fails or succeeds, never crashes.
TEST(SubscriptionYAML, DeeplyNestedDocument) {
  testing::NoProxyEnvironment noProxy;
  for (std::string body : {"proxies:\n" + std::string(100000, '['),
                           "proxies:\n" + std::string(100000, '[') + std::string(100000, ']') + "\n",
                           "proxies:\n" + [] {
                             std::string deep;
                             for (int i = 0; i < 20000; ++i) deep += std::string(i, ' ') + "- \n";
                             return deep;
                           }()}) {
    LoopbackHttp http;
    http.server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/v1/user/getSubscribe") {
        res.set_content(R"({"status":"success","data":{"token":"tok"}})", "application/json");
      } else {
        res.set_content(body, "text/yaml");
      }
    });
    http.start();
    TempDir dir;
    config cfg;
    cfg.Token = "Bearer t";
    cfg.APIBaseURL = http.url();
    cfg.Controller = "127.0.0.1:9";
    cfg.MixedPort = 7890;
    commandContext ctx(cfg, pathsIn(dir.path()));
    ctx.api.timeoutMs = 10000;
    testing::ScopedEnv noOverride("TARVELNOST_API", std::nullopt);
    ::testing::internal::CaptureStdout();
    Error err = update(ctx, {});
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (err) {
      EXPECT_FALSE(fileExists(ctx.paths.profileEnc)) << err.text();
      EXPECT_FALSE(fileExists(ctx.paths.configFile)) << err.text();
    }
  }
}

// The controller commands against a hostile controller: each fails with
// its own Chinese error (or prints what it can) and keeps the stored files.
using Controller = HostileFixture;

TEST_P(Controller, CommandsEndWithAnError) {
  HostileServer server(GetParam());
  cfg.Controller = server.hostPort();
  struct Case {
    const char* name;
    std::function<Error()> run;
  } cases[] = {
      {"nodes", [&] { return nodes(ctx, {}); }},
      {"use", [&] { return use(ctx, {"1"}); }},
      {"mode rule", [&] { return mode(ctx, {"rule"}); }},
      {"mode global", [&] { return mode(ctx, {"global"}); }},
      {"status", [&] { return status(ctx, {}); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = quietly(c.run);
    if (err) {
      // A Chinese error (at least one byte outside ASCII), or a failure
      // while reading the body or decoding it, which is passed up unchanged.
      const std::string& text = err.text();
      bool chinese = false;
      for (unsigned char ch : text) chinese = chinese || ch >= 0x80;
      EXPECT_TRUE(chinese || text.rfind("read reply body from ", 0) == 0 ||
                  text.rfind("json: ", 0) == 0)
          << text;
    }
    EXPECT_EQ(server.ftpConnections(), 0u);
    EXPECT_EQ(stored(), storedBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Abuses, Controller,
                         ::testing::Values(Abuse::huge, Abuse::endless, Abuse::drip,
                                           Abuse::deepNesting, Abuse::redirectLoop,
                                           Abuse::redirectFile, Abuse::redirectFtp),
                         [](const auto& info) { return std::string(abuseName(info.param)); });

// Very large and very deep but well-formed controller replies.
TEST(ControllerReplies, LargeAndDeepJSONParses) {
  std::string many = R"({"proxies":{"GLOBAL":{"type":"Selector","now":"n0","all":[)";
  for (int i = 0; i < 200000; ++i) many += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  many += "]}}}";
  auto parsed = parseProxies(many);
  ASSERT_TRUE(parsed) << parsed.error().text();

  for (size_t depth : {size_t{1000}, size_t{100000}, size_t{1000000}}) {
    const std::string nest = std::string(depth, '[') + std::string(depth, ']');
    // Nesting where a group's value, its member list, an ignored key of a
    // group and an ignored top-level key stand.
    for (const std::string& deep :
         {R"({"proxies":{"x":)" + nest + "}}", R"({"proxies":{"x":{"all":)" + nest + "}}}",
          R"({"proxies":{"x":{"extra":)" + nest + R"(,"type":"Selector"}}})",
          R"({"other":)" + nest + R"(,"proxies":{}})"}) {
      auto got = parseProxies(deep);
      (void)got;  // accepted or refused, but no crash
    }
    std::string unclosed = std::string(depth, '[');
    EXPECT_FALSE(parseProxies(unclosed));
    nlohmann::json j = nlohmann::json::parse(nest, nullptr, false);
    (void)j;
  }
}

}  // namespace
}  // namespace tarvelnost
