// The program killed (SIGKILL) at random moments while it writes the
// configuration, the sealed profile, the runtime profile and the extracted
// core, and many invocations saving the configuration at once. Every file
// must afterwards be absent, the old version or the new complete version,
// and the next run must work.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "tests/support/peers.h"
#include "tests/support/testing.h"
#include "util/fs.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

constexpr int kIterations = 30;

const char kProfile[] =
    "mixed-port: 1234\n"
    "proxies:\n"
    "  - {name: \"香港 01\", type: ss, server: hk.example.invalid, port: 443, cipher: aes-128-gcm, password: p}\n"
    "  - {name: \"日本 02\", type: ss, server: jp.example.invalid, port: 443, cipher: aes-128-gcm, password: p}\n"
    "proxy-groups:\n"
    "  - {name: \"节点选择\", type: select, proxies: [\"香港 01\", \"日本 02\", DIRECT]}\n"
    "rules:\n  - MATCH,节点选择\n";

// Every process whose command line mentions `dir` (the stand-in cores the
// killed starts left behind), ended by id.
void killProcessesUnder(const std::string& dir) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  std::vector<pid_t> found;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string cmd = testing::readText("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find(dir) != std::string::npos) found.push_back(pid);
  }
  ::closedir(proc);
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  for (int i = 0; i < 200; ++i) {
    bool any = false;
    for (pid_t pid : found) {
      std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
      size_t paren = stat.rfind(')');
      any = any || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z');
    }
    if (!any) return;
    ::usleep(10000);
  }
}

// A data directory, runs of the program in it, and random kill moments.
class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mkdirAll(data(), 0700));
    // The kill moments come from this seed: printed so that a failure can
    // be replayed with TARVELNOST_TEST_SEED=<seed>.
    const char* fixed = std::getenv("TARVELNOST_TEST_SEED");
    seed = fixed && *fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                           : std::random_device{}();
    std::printf("seed: %u (replay with TARVELNOST_TEST_SEED=%u)\n", seed, seed);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    rng.seed(seed);
  }
  void TearDown() override { killProcessesUnder(dir.path()); }

  std::string data() const { return dir.file("data"); }
  std::string file(const std::string& name) const { return data() + "/" + name; }

  RunOptions options(int timeoutMs = 60000) const {
    RunOptions o;
    o.env = env;
    o.env["TARVELNOST_HOME"] = data();
    o.timeoutMs = timeoutMs;
    return o;
  }
  RunResult run(const std::vector<std::string>& args) { return testing::runCli(args, options()); }

  // Runs `args` to completion and returns how long it took (ms).
  int timedRun(const std::vector<std::string>& args) {
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count());
  }

  // Runs `args` and kills it with SIGKILL at a random moment: every other
  // time anywhere within `spanMs` (a complete run's duration), else in its
  // last third, where the writes are. It may also have finished by then.
  void killedRun(const std::vector<std::string>& args, int spanMs) {
    spanMs = std::max(3, spanMs);
    int low = (++kills % 2) ? 1 : spanMs * 2 / 3;
    std::uniform_int_distribution<int> moment(low, spanMs + spanMs / 10);
    (void)testing::runCli(args, options(moment(rng)));
  }

  config stored() {
    auto loaded = loadConfig(file("config.json"));
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded ? *loaded : config{};
  }

  // The files of the data directory that are not among `known`: temporary
  // files left by killed writes.
  std::vector<std::string> leftovers(const std::set<std::string>& known, const std::string& sub = "") {
    std::vector<std::string> out;
    DIR* d = ::opendir((data() + sub).c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && !known.count(name)) out.push_back(name);
    }
    ::closedir(d);
    return out;
  }

  testing::NoProxyEnvironment noProxy;
  TempDir dir;
  std::map<std::string, std::optional<std::string>> env = {{"TARVELNOST_API", std::nullopt},
                                                           {"TARVELNOST_CORE", std::nullopt}};
  uint32_t seed = 0;
  std::mt19937 rng;
  int kills = 0;
};

TEST_F(Interrupted, ConfigurationIsOldOrNew) {
  config initial;
  initial.Email = "user@example.com";
  initial.Token = "Bearer t";
  ASSERT_FALSE(saveConfig(file("config.json"), initial));
  const int span = timedRun({"tun", "on"}) + 100;

  std::optional<bool> tun = true;
  std::string api = stored().APIBaseURL;
  int changed = 0;
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    std::optional<bool> wantTun = tun;
    std::string wantAPI = api;
    if (i % 2 == 0) {
      wantTun = !tun.value_or(false);
      killedRun({"tun", *wantTun ? "on" : "off"}, span);
    } else {
      wantAPI = "http://127.0.0.1:" + std::to_string(10000 + i);
      env["TARVELNOST_API"] = wantAPI;
      killedRun({"api", "refresh"}, span);
      env["TARVELNOST_API"] = std::nullopt;
    }
    config now = stored();
    EXPECT_EQ(now.Email, initial.Email);
    EXPECT_EQ(now.Token, initial.Token);
    EXPECT_TRUE(now.SystemTun == tun || now.SystemTun == wantTun);
    EXPECT_TRUE(now.APIBaseURL == api || now.APIBaseURL == wantAPI) << now.APIBaseURL;
    changed += now.SystemTun != tun || now.APIBaseURL != api;
    tun = now.SystemTun;
    api = now.APIBaseURL;
  }
  std::printf("configuration: %d of %d killed runs had saved the new version; leftovers: %zu\n",
              changed, kIterations, leftovers({"config.json"}).size());
  RunResult r = run({"tun", "off"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored().SystemTun, std::optional<bool>(false));
  EXPECT_EQ(stored().Email, initial.Email);
}

// A panel on loopback answering the subscription query and the download.
class SubscriptionPanel {
 public:
  SubscriptionPanel() {
    http.server.Get("/api/v1/user/getSubscribe", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"success","data":{"token":"tok","plan":{"name":"标准套餐"}}})",
                      "application/json");
    });
    http.server.Get("/api/v1/client/subscribe", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("subscription-userinfo", "upload=1; download=2; total=3; expire=4");
      res.set_content(kProfile, "text/yaml");
    });
    http.start();
  }
  testing::LoopbackHttp http;
};

TEST_F(Interrupted, SealedProfileIsOldOrNew) {
  SubscriptionPanel panel;
  testing::writeText(file("config.json"),
                     json{{"email", "user@example.com"}, {"token", "Bearer t"},
                          {"api_base_url", panel.http.url()}}
                         .dump());
  const std::string oldProfile = "proxies: []\n";
  ASSERT_FALSE(writeEncryptedFile(file("profile.yaml.enc"), oldProfile, "profile"));

  // The version a complete refresh stores, made in a second directory.
  std::string fresh;
  int span = 0;
  {
    TempDir other;
    testing::writeText(other.file("config.json"), testing::readText(file("config.json")));
    RunOptions o = options();
    o.env["TARVELNOST_HOME"] = other.path();
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = testing::runCli({"update"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    span = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count());
    auto text = readEncryptedFile(other.file("profile.yaml.enc"), "profile");
    ASSERT_TRUE(text) << text.error().text();
    fresh = *text;
    // The stored text names the data directory (the console folder):
    // the same text in ours, with our directory.
    size_t at;
    while ((at = fresh.find(other.path())) != std::string::npos) fresh.replace(at, other.path().size(), data());
  }

  int sawNew = 0;
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    killedRun({"update"}, span);
    auto text = readEncryptedFile(file("profile.yaml.enc"), "profile");
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_TRUE(*text == oldProfile || *text == fresh) << *text;
    sawNew += *text == fresh;
    config now = stored();
    EXPECT_EQ(now.Email, "user@example.com");
    EXPECT_TRUE(now.PlanName.empty() || now.PlanName == "标准套餐") << now.PlanName;
    if (*text == fresh) {
      // Start over from the old version, so later kills hit the write again.
      ASSERT_FALSE(writeEncryptedFile(file("profile.yaml.enc"), oldProfile, "profile"));
    }
  }
  RunResult r = run({"update"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto text = readEncryptedFile(file("profile.yaml.enc"), "profile");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, fresh);
  EXPECT_EQ(stored().PlanName, "标准套餐");
  std::printf("sealed profile: %d of %d killed refreshes had stored the new version; leftovers: %zu\n",
              sawNew, kIterations,
              leftovers({"config.json", "profile.yaml.enc", "ui", "data", "bin"}).size());
}

TEST_F(Interrupted, RuntimeProfileIsAbsentOrComplete) {
  env["TARVELNOST_CORE"] = testing::builtPath("tools/standin-core/standin-core");
  int controller = testing::freePort();
  int mixed;
  do mixed = testing::freePort();
  while (mixed == controller);
  testing::writeText(file("config.json"),
                     json{{"controller", "127.0.0.1:" + std::to_string(controller)},
                          {"mixed_port", mixed},
                          {"secret", "s3cret"}}
                         .dump());
  ASSERT_FALSE(writeEncryptedFile(file("profile.yaml.enc"), kProfile, "profile"));

  // A complete start writes the reference; stop removes the file again.
  // Most of a start is the wait for the controller, after the write: the
  // kills aim at its first half.
  const int span = timedRun({"start", "--no-tun"}) / 2;
  const std::string reference = testing::readText(file("runtime-config.yaml"));
  ASSERT_FALSE(reference.empty());
  RunResult stopped = run({"stop"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  killProcessesUnder(dir.path());
  ASSERT_FALSE(fileExists(file("runtime-config.yaml")));

  int written = 0;
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    killedRun({"start", "--no-tun"}, span);
    killProcessesUnder(dir.path());
    if (fileExists(file("runtime-config.yaml"))) {
      ++written;
      EXPECT_EQ(testing::readText(file("runtime-config.yaml")), reference);
      ::unlink(file("runtime-config.yaml").c_str());
    }
    auto loaded = loadConfig(file("config.json"));
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->Secret, "s3cret");
  }
  std::printf("runtime profile: %d of %d killed starts had written it; leftovers: %zu\n", written,
              kIterations,
              leftovers({"config.json", "profile.yaml.enc", "ui", "data", "bin", "core.log",
                         "GEOIP.metadb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"})
                  .size());
  RunResult r = run({"start", "--no-tun"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("核心已启动，PID: ", 0), 0u) << r.out << r.err;
  EXPECT_EQ(testing::readText(file("runtime-config.yaml")), reference);
  r = run({"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Interrupted, ExtractedCoreIsAbsentOrComplete) {
  // The carried core as a complete first run extracts it elsewhere.
  std::string carried;
  int span;
  {
    TempDir other;
    RunOptions o = options();
    o.env["TARVELNOST_HOME"] = other.path();
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = testing::runCli({"tun", "status"}, o);
    span = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    carried = testing::readText(other.file("bin/mihomo"));
    ASSERT_FALSE(carried.empty());
  }
  const std::string core = file("bin/mihomo");
  int sawWhole = 0;
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    killedRun({"tun", "status"}, span);
    if (fileExists(core)) {
      EXPECT_TRUE(testing::readText(core) == carried) << "torn core after a kill";
      EXPECT_EQ(testing::fileMode(core), 0755);
      ++sawWhole;
      ::unlink(core.c_str());
    }
  }
  RunResult r = run({"tun", "status"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testing::readText(core), carried);
  std::printf("extracted core: %d of %d killed runs had extracted it; leftovers in bin: %zu\n", sawWhole,
              kIterations, leftovers({"mihomo"}, "/bin").size());
}

// Many invocations saving the configuration at once: every read in
// between opens, and the end state is one of the written versions.
TEST_F(Interrupted, ConcurrentSavesNeverTearTheFile) {
  config initial;
  initial.Email = "user@example.com";
  initial.Token = "Bearer t";
  ASSERT_FALSE(saveConfig(file("config.json"), initial));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, badReads{0};
  std::thread reader([&] {
    while (!done) {
      auto loaded = loadConfig(file("config.json"));
      ++reads;
      if (!loaded || loaded->Email != initial.Email) ++badReads;
    }
  });

  constexpr int kWriters = 6, kRounds = 4;
  std::set<std::string> apis;
  for (int w = 0; w < kWriters; ++w) apis.insert("http://127.0.0.1:" + std::to_string(20000 + w));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        RunOptions o = options();
        RunResult r;
        if (w % 2 == 0) {
          r = testing::runCli({"tun", round % 2 ? "off" : "on"}, o);
        } else {
          o.env["TARVELNOST_API"] = "http://127.0.0.1:" + std::to_string(20000 + w);
          r = testing::runCli({"api", "refresh"}, o);
        }
        if (r.status != 0) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(badReads.load(), 0) << "of " << reads.load() << " reads";
  config now = stored();
  EXPECT_EQ(now.Email, initial.Email);
  EXPECT_EQ(now.Token, initial.Token);
  EXPECT_TRUE(now.SystemTun.has_value());
  EXPECT_TRUE(now.APIBaseURL.empty() || apis.count(now.APIBaseURL)) << now.APIBaseURL;
  std::printf("concurrent saves: %d runs, %d reads in between\n", kWriters * kRounds, reads.load());
}

}  // namespace
}  // namespace tarvelnost
