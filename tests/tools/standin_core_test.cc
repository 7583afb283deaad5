// The stand-in core behaves as the client and the web console expect of the
// real core's controller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/standin_process.h"
#include "tests/support/testing.h"
#include "util/fs.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::StandinProcess;
using testing::TempDir;

// Requests to the stand-in, with the secret when one is given. Paths are
// sent exactly as written (already percent-encoded).
class Api {
 public:
  Api(int port, const std::string& secret = "") : cli_("127.0.0.1", port) {
    // Automatic URL encoding is turned off so that paths such as kGroup reach the server byte for
    // byte; with it on, each '%' would be encoded again and the group name would no longer match.
    cli_.set_url_encode(false);
    // An empty secret adds no Authorization header at all, which is how the tests check the reply
    // to a request that carries no secret.
    if (!secret.empty()) auth_ = {{"Authorization", "Bearer " + secret}};
  }
  // The caller's extra headers are sent together with the secret header, merged by with().
  httplib::Result get(const std::string& path, httplib::Headers extra = {}) {
    return cli_.Get(path, with(extra));
  }
  httplib::Result put(const std::string& path, const std::string& body) {
    // PUT, PATCH and DELETE carry only the secret header, and their bodies are always labelled as
    // JSON.
    return cli_.Put(path, auth_, body, "application/json");
  }
  httplib::Result patch(const std::string& path, const std::string& body) {
    return cli_.Patch(path, auth_, body, "application/json");
  }
  httplib::Result del(const std::string& path) { return cli_.Delete(path, auth_); }
  // The secret is left out here on purpose, so a CORS preflight is sent exactly as a browser would
  // send it, without credentials.
  httplib::Result options(const std::string& path, httplib::Headers headers) {
    return cli_.Options(path, headers);
  }
  // Failures are recorded with EXPECT rather than ASSERT, so the calling test goes on. The result
  // is null when no reply came. Because parse is called without exceptions, a body that is not
  // JSON becomes a discarded value that compares equal to nothing.
  json getJSON(const std::string& path) {
    auto res = get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << " " << res->body;
    return json::parse(res->body, nullptr, false);
  }

 private:
  httplib::Headers with(httplib::Headers extra) {
    extra.insert(auth_.begin(), auth_.end());
    return extra;
  }
  httplib::Client cli_;
  httplib::Headers auth_;
};

// Gives true when something on loopback accepts a TCP connection on `port`; used to check that a
// mixed port is really listening.
bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

const char kGroup[] = "%F0%9F%9A%80%20%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9";  // "🚀 节点选择"
const char kSlashGroup[] = "a%2Fb%20%E7%BB%84";                                  // "a/b 组"

// The base profile holds a secret, three proxies and one group of each kind: select, url-test,
// load-balance and fallback. `extra` is appended after everything else, so keys it adds come last
// in the YAML.
std::string profile(const std::string& extra = "") {
  return "mode: Rule\n"
         "secret: profile-secret\n"
         "external-ui: ui\n"
         "proxies:\n"
         "  - {name: \"香港 01\", type: ss, server: a.example, port: 1, udp: true}\n"
         "  - {name: b, type: vmess, server: b.example, port: 2}\n"
         "  - {name: c, type: Trojan, server: c.example, port: 3}\n"
         "proxy-groups:\n"
         "  - {name: \"🚀 节点选择\", type: select, proxies: [\"香港 01\", b, c, DIRECT]}\n"
         "  - {name: \"a/b 组\", type: url-test, proxies: [b, c], url: \"http://t.test/\"}\n"
         "  - {name: lb, type: load-balance, proxies: [b, c]}\n"
         "  - {name: fb, type: fallback, proxies: [c, b]}\n" +
         extra;
}

class StandinTest : public ::testing::Test {
 protected:
  // Starts the stand-in with profile() plus `extra`; false when it did not
  // come up.
  bool start(const std::string& extra = "", StandinProcess::Options options = {}) {
    // make_unique builds the new process before the assignment releases the old one, so for a
    // moment both run on the same directory.
    core_ = std::make_unique<StandinProcess>(dir_.path(), profile(extra), std::move(options));
    return core_->ready();
  }
  // The default secret is the one written in profile().
  Api api(const std::string& secret = "profile-secret") { return Api(core_->port(), secret); }
  // One GET and the status and JSON body it must answer.
  struct Reply {
    std::string path;
    int status;
    json body;
  };
  // An ASSERT failure inside the loop returns from expectReplies alone, and the replies after it
  // are skipped. Each request uses a fresh Api.
  void expectReplies(const std::vector<Reply>& replies) {
    for (const Reply& r : replies) {
      SCOPED_TRACE(r.path);
      auto res = api().get(r.path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, r.status);
      EXPECT_EQ(json::parse(res->body, nullptr, false), r.body);
    }
  }
  // Options that give the stand-in a mixed port of its own.
  static StandinProcess::Options withMixedPort() {
    StandinProcess::Options options;
    options.mixedPort = true;
    return options;
  }

  TempDir dir_;
  std::unique_ptr<StandinProcess> core_;
};

// First the profile's secret has to be accepted; then a secret given through the options must
// replace it.
TEST_F(StandinTest, SecretFromTheProfileUnlessTheFlagGivesOne) {
  ASSERT_TRUE(start()) << core_->log();
  EXPECT_EQ(api().getJSON("/version"),
            (json{{"meta", true}, {"version", "dev-standin (development stand-in, not a proxy core)"}}));
  // The empty string sends no header and "wrong" sends a wrong one; both must get the same 401
  // body.
  for (const std::string secret : {"", "wrong"}) {
    auto res = api(secret).get("/version");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(json::parse(res->body), (json{{"message", "Unauthorized"}}));
  }
  // This Api has no secret, so the lowercase scheme given here is the only Authorization header on
  // the request.
  auto lower = Api(core_->port()).get("/proxies", {{"Authorization", "bearer profile-secret"}});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 401) << "the header must be exactly Bearer and the secret";

  // start() replaces core_, so this is a second process started with a secret option.
  ASSERT_TRUE(start("", {.secret = "flag-secret"})) << core_->log();
  EXPECT_EQ(api("profile-secret").get("/version")->status, 401);
  EXPECT_EQ(api("flag-secret").get("/version")->status, 200);
}

TEST_F(StandinTest, NoSecretNoAuthorization) {
  // The profile has no secret key, and a request without any Authorization header must succeed.
  core_ = std::make_unique<StandinProcess>(dir_.path(), "proxies: []\n");
  ASSERT_TRUE(core_->ready()) << core_->log();
  EXPECT_EQ(Api(core_->port()).get("/version")->status, 200);
}

TEST_F(StandinTest, ProxiesAndGroupsAsTheProfileDescribes) {
  ASSERT_TRUE(start()) << core_->log();
  json proxies = api().getJSON("/proxies")["proxies"];
  struct Want {
    std::string name, type;
  } types[] = {{"DIRECT", "Direct"},       {"REJECT", "Reject"},      {"REJECT-DROP", "RejectDrop"},
               {"PASS", "Pass"},           {"COMPATIBLE", "Compatible"}, {"香港 01", "Shadowsocks"},
               {"b", "Vmess"},             {"c", "Trojan"},           {"🚀 节点选择", "Selector"},
               {"a/b 组", "URLTest"},       {"lb", "LoadBalance"},     {"fb", "Fallback"},
               {"GLOBAL", "Selector"}};
  for (const auto& w : types) {
    ASSERT_TRUE(proxies.contains(w.name)) << w.name;
    EXPECT_EQ(proxies[w.name]["type"], w.type) << w.name;
    EXPECT_EQ(proxies[w.name]["name"], w.name);
    EXPECT_EQ(proxies[w.name]["history"], json::array());
    EXPECT_EQ(proxies[w.name]["alive"], true);
  }
  EXPECT_EQ(proxies.size(), std::size(types));
  // b has no udp key in the profile, so it must read false.
  EXPECT_EQ(proxies["香港 01"]["udp"], true);
  EXPECT_EQ(proxies["b"]["udp"], false);
  EXPECT_FALSE(proxies["b"].contains("all"));
  EXPECT_EQ(proxies["🚀 节点选择"]["all"], (json{"香港 01", "b", "c", "DIRECT"}));
  // With no delay history, the select, url-test and fallback groups each report their first member
  // as now; a load-balance group has no now field.
  EXPECT_EQ(proxies["🚀 节点选择"]["now"], "香港 01");
  EXPECT_EQ(proxies["a/b 组"]["now"], "b");
  EXPECT_EQ(proxies["fb"]["now"], "c");
  EXPECT_FALSE(proxies["lb"].contains("now"));
  // GLOBAL offers DIRECT and REJECT, then every proxy and group in profile order. REJECT-DROP,
  // PASS, COMPATIBLE and GLOBAL itself are left out.
  EXPECT_EQ(proxies["GLOBAL"]["all"],
            (json{"DIRECT", "REJECT", "香港 01", "b", "c", "🚀 节点选择", "a/b 组", "lb", "fb"}));
  EXPECT_EQ(proxies["GLOBAL"]["now"], "DIRECT");
  // The name contains a slash, sent as %2F, and the single-proxy lookup must decode it to the same
  // entry that /proxies lists.
  EXPECT_EQ(api().getJSON(std::string("/proxies/") + kSlashGroup), proxies["a/b 组"]);
}

// The cases run in order against one process, so the state builds up: fb is first set to b, and
// the failed PUTs to fb after that must leave it at b.
TEST_F(StandinTest, SelectingMembers) {
  ASSERT_TRUE(start()) << core_->log();
  struct Case {
    std::string path, body;
    int status;
    std::string message;  // of a 4xx reply
  } cases[] = {
      {std::string("/proxies/") + kGroup, R"({"name":"c"})", 204, ""},
      {std::string("/proxies/") + kSlashGroup, R"({"name":"c"})", 204, ""},
      {"/proxies/fb", R"({"name":"b"})", 204, ""},
      {"/proxies/GLOBAL", R"({"name":"🚀 节点选择"})", 204, ""},
      {"/proxies/missing", R"({"name":"c"})", 404, "Resource not found"},
      {"/proxies/a%252Fb%20%E7%BB%84", R"({"name":"c"})", 404, "Resource not found"},
      {"/proxies/lb", R"({"name":"c"})", 400, "Must be a Selector"},
      {"/proxies/b", R"({"name":"c"})", 400, "Must be a Selector"},
      {"/proxies/fb", R"({"name":"DIRECT"})", 400, "Selector update error: proxy not exist"},
      {"/proxies/fb", "not json", 400, "Body invalid"},
      {"/proxies/fb", R"({"other":"b"})", 400, "Body invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto res = api().put(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A successful selection answers with an empty body; every error answers with a JSON message.
    if (c.status == 204) {
      EXPECT_EQ(res->body, "");
    } else {
      EXPECT_EQ(json::parse(res->body, nullptr, false), (json{{"message", c.message}}));
    }
  }
  json proxies = api().getJSON("/proxies")["proxies"];
  EXPECT_EQ(proxies["🚀 节点选择"]["now"], "c");
  EXPECT_EQ(proxies["a/b 组"]["now"], "c");
  EXPECT_EQ(proxies["fb"]["now"], "b");
  EXPECT_EQ(proxies["GLOBAL"]["now"], "🚀 节点选择");
}

// Each iteration uses its own TempDir, so a selection stored by the first run cannot leak into the
// second.
TEST_F(StandinTest, SelectionsSurviveARestartOnlyWithStoreSelected) {
  for (bool store : {true, false}) {
    SCOPED_TRACE(store);
    TempDir dir;
    StandinProcess core(dir.path(), profile(store ? "profile: {store-selected: true}\n" : ""));
    ASSERT_TRUE(core.ready()) << core.log();
    // This Api is built before the restart and used again after it, so the test assumes the
    // controller comes back on the same port.
    Api api(core.port(), "profile-secret");
    ASSERT_EQ(api.put(std::string("/proxies/") + kGroup, R"({"name":"b"})")->status, 204);
    core.restart();
    ASSERT_TRUE(core.ready()) << core.log();
    // Without store-selected, the group falls back to its first member.
    EXPECT_EQ(api.getJSON("/proxies")["proxies"]["🚀 节点选择"]["now"], store ? "b" : "香港 01");
  }
}

// Whether this test process holds CAP_NET_ADMIN, as the stand-in it starts
// will.
bool holdsNetAdmin() {
  // Reads the effective capability mask of this test process.
  std::string status = testing::readText("/proc/self/status");
  size_t at = status.find("CapEff:");
  // The +7 skips "CapEff:"; strtoull skips the tab that follows and parses the mask as hex. Bit 12
  // is CAP_NET_ADMIN: a mask of 000001ffffffffff gives true, and all zeros gives false.
  return at != std::string::npos && (std::strtoull(status.c_str() + at + 7, nullptr, 16) >> 12 & 1);
}

TEST_F(StandinTest, ConfigsAndModes) {
  // The TUN device needs CAP_NET_ADMIN; without it the failure is logged
  // and tun.enable reads false.
  for (bool tunOk : {true, false}) {  // one log for both runs: the failure line only from the second
    SCOPED_TRACE(tunOk);
    StandinProcess::Options options;
    // With this variable set, the test expects TUN to come up whether or not the capability is
    // held.
    if (tunOk) options.env = {{"STANDIN_TUN_OK", "1"}};
    ASSERT_TRUE(start("mixed-port: 0\ntun: {enable: true, stack: system}\n", options)) << core_->log();
    json tun = api().getJSON("/configs")["tun"];
    bool up = tunOk || holdsNetAdmin();
    EXPECT_EQ(tun["enable"], up);
    EXPECT_EQ(core_->log().find("Start TUN listening error") == std::string::npos, up) << core_->log();
    for (const char* key : {"device", "stack", "dns-hijack", "auto-route", "auto-detect-interface", "file-descriptor"}) {
      EXPECT_TRUE(tun.contains(key)) << key;
    }
  }
  // From here on, core_ is the process from the second iteration, the one started without
  // STANDIN_TUN_OK.
  json configs = api().getJSON("/configs");
  EXPECT_EQ(configs["mode"], "rule");
  EXPECT_EQ(configs["mixed-port"], 0);
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "allow-lan", "bind-address", "log-level",
                          "ipv6"}) {
    EXPECT_TRUE(configs.contains(key)) << key;
  }
  // The reply must not reveal the secret, the controller and UI settings, DNS or profile options.
  for (const char* key : {"secret", "external-controller", "external-ui", "dns", "profile"}) {
    EXPECT_FALSE(configs.contains(key)) << key;
  }
  // The cases run in order against one process. Mode names are accepted in any case and reported
  // in lowercase. An unknown mode, a non-string mode or a body that is not JSON gives 400 and
  // keeps the mode, while a body with no mode key gives 204 and changes nothing.
  struct Case {
    std::string body;
    int status;
    std::string mode;  // afterwards
  } cases[] = {
      {R"({"mode":"GLOBAL"})", 204, "global"}, {R"({"mode":"direct"})", 204, "direct"},
      {R"({"mode":"Rule"})", 204, "rule"},     {R"({"mode":"smart"})", 400, "rule"},
      {R"({"mode":1})", 400, "rule"},          {"nonsense", 400, "rule"},
      {R"({"other":1})", 204, "rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = api().patch("/configs", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(api().getJSON("/configs")["mode"], c.mode);
  }
  // Closing every connection gives 204 even when none is open.
  auto res = api().del("/connections");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
}

// The variables mark c as failing and REJECT as erroring, and fix the delays of b and 香港 01.
TEST_F(StandinTest, DelayTests) {
  ASSERT_TRUE(start("", {.env = {{"STANDIN_FAIL_NODES", "c"},
                                 {"STANDIN_ERROR_NODES", "REJECT"},
                                 {"STANDIN_DELAYS", "b=150,香港 01=87"}}}))
      << core_->log();
  // Asking a group for its delay goes through its current member, here 香港 01 at 87. Timeouts of
  // 100 against b's 150 ms, of 0 and of -5 give 504. A missing or non-numeric timeout, one of
  // 32768 or more, or an expected= next to a fixed delay gives 400.
  expectReplies({
      {"/proxies/b/delay?timeout=5000&url=http%3A%2F%2Ft.test%2F", 200, {{"delay", 150}}},
      {"/proxies/%E9%A6%99%E6%B8%AF%2001/delay?timeout=5000&url=x", 200, {{"delay", 87}}},
      {std::string("/proxies/") + kGroup + "/delay?timeout=5000&url=x", 200, {{"delay", 87}}},
      {"/proxies/b/delay?timeout=100&url=x", 504, {{"message", "Timeout"}}},
      {"/proxies/c/delay?timeout=300&url=x", 504, {{"message", "Timeout"}}},
      {"/proxies/REJECT/delay?timeout=5000&url=x", 503,
       {{"message", "An error occurred in the delay test"}}},
      {"/proxies/DIRECT/delay?timeout=0&url=x", 504, {{"message", "Timeout"}}},
      {"/proxies/DIRECT/delay?timeout=-5&url=x", 504, {{"message", "Timeout"}}},
      {"/proxies/b/delay?url=x", 400, {{"message", "Body invalid"}}},
      {"/proxies/b/delay?timeout=32768&url=x", 400, {{"message", "Body invalid"}}},
      {"/proxies/b/delay?timeout=70000&url=x", 400, {{"message", "Body invalid"}}},
      {"/proxies/b/delay?timeout=abc&url=x", 400, {{"message", "Body invalid"}}},
      {"/proxies/b/delay?timeout=5000&url=x&expected=2xx", 400, {{"message", "Body invalid"}}},
      {"/proxies/missing/delay?timeout=5000&url=x", 404, {{"message", "Resource not found"}}},
  });
  // Only tests that ran are recorded. b holds 150 from the first case and 0 from the timeout at
  // 100; the 400 replies add nothing.
  json proxies = api().getJSON("/proxies")["proxies"];
  auto delays = [&](const std::string& name) {
    std::vector<int> out;
    for (const auto& h : proxies[name]["history"]) out.push_back(h["delay"]);
    return out;
  };
  EXPECT_EQ(delays("b"), (std::vector<int>{150, 0}));
  EXPECT_EQ(delays("c"), (std::vector<int>{0}));
  EXPECT_EQ(proxies["c"]["alive"], false);
  // History is also kept per test URL under extra. The URL "x" reads as not alive because the last
  // test of b against it timed out.
  EXPECT_EQ(proxies["b"]["extra"]["http://t.test/"]["history"].size(), 1u);
  EXPECT_EQ(proxies["b"]["extra"]["x"]["alive"], false);
  // A delay test sent to a group through /proxies is recorded on the group itself.
  EXPECT_EQ(delays("🚀 节点选择"), (std::vector<int>{87}));
  EXPECT_TRUE(proxies["b"]["history"][0]["time"].is_string());

  // Without a fixed delay a name gets the same simulated delay every time.
  auto first = api().getJSON("/proxies/DIRECT/delay?timeout=5000&url=x");
  auto second = api().getJSON("/proxies/DIRECT/delay?timeout=5000&url=x");
  EXPECT_EQ(first, second);
  // The simulated delay is at least 1 ms.
  EXPECT_GE(first["delay"].get<int>(), 1);
}

TEST_F(StandinTest, GroupDelayTestsEveryMember) {
  ASSERT_TRUE(start("", {.env = {{"STANDIN_DELAYS", "b=150,c=300,DIRECT=40"}, {"STANDIN_FAIL_NODES", "香港 01"}}}))
      << core_->log();
  // /group lists only groups, and GLOBAL is among them.
  json groups = api().getJSON("/group")["proxies"];
  std::set<std::string> names;
  for (const auto& g : groups) names.insert(g["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"🚀 节点选择", "a/b 组", "lb", "fb", "GLOBAL"}));
  EXPECT_EQ(api().getJSON("/group/fb")["all"], (json{"c", "b"}));

  // A URLTest or Fallback group pinned by hand goes back to its own choice.
  ASSERT_EQ(api().put(std::string("/proxies/") + kSlashGroup, R"({"name":"c"})")->status, 204);
  ASSERT_EQ(api().put("/proxies/fb", R"({"name":"b"})")->status, 204);
  // A group test answers with a map from member to delay and leaves out failed members, so 香港 01
  // is missing from the first reply. With a timeout of 100, both members of a/b 组 (150 and 300)
  // exceed it, so the test gives 504.
  expectReplies({
      {std::string("/group/") + kGroup + "/delay?timeout=1000&url=x", 200, {{"b", 150}, {"c", 300}, {"DIRECT", 40}}},
      {std::string("/group/") + kSlashGroup + "/delay?timeout=1000&url=x", 200, {{"b", 150}, {"c", 300}}},
      {"/group/fb/delay?timeout=1000&url=x", 200, {{"b", 150}, {"c", 300}}},
      {std::string("/group/") + kSlashGroup + "/delay?timeout=100&url=x", 504,
       {{"message", "get delay: all proxies timeout"}}},
      {"/group/b/delay?timeout=1000&url=x", 404, {{"message", "Resource not found"}}},
      {"/group/missing/delay?timeout=1000&url=x", 404, {{"message", "Resource not found"}}},
      {"/group/fb/delay?timeout=x&url=x", 400, {{"message", "Body invalid"}}},
  });
  // After the tests, the url-test group picks its fastest member (b at 150 against c at 300), and
  // the fallback group goes back to c, the first member in its list, even though both had been
  // pinned by hand.
  json proxies = api().getJSON("/proxies")["proxies"];
  EXPECT_EQ(proxies["a/b 组"]["now"], "b");
  EXPECT_EQ(proxies["fb"]["now"], "c");
  EXPECT_EQ(proxies["香港 01"]["alive"], false);
  // b was tested four times: by the three successful group tests and by the one that timed out;
  // the 400 reply adds nothing.
  EXPECT_EQ(proxies["b"]["history"].size(), 4u);  // every member of each group tested
  EXPECT_EQ(proxies["🚀 节点选择"]["history"].size(), 0u) << "the group itself is not recorded";
}

// Simulated delays really pass, and tests run side by side: 40 members of
// one second each end far sooner than the 40 seconds of their sum.
TEST(StandinDelays, TestsRunSideBySide) {
  TempDir dir;
  std::string profile = "proxies:\n", members, delays;
  // Builds n0 to n39, each with a fixed delay of 1000 ms, all members of one select group g.
  for (int i = 0; i < 40; ++i) {
    std::string name = "n" + std::to_string(i);
    profile += "  - {name: " + name + ", type: ss, server: s, port: 1}\n";
    // Only the first item is written without a leading separator.
    members += (i ? ", " : "") + name;
    delays += (i ? "," : "") + name + "=1000";
  }
  profile += "proxy-groups:\n  - {name: g, type: select, proxies: [" + members + "]}\n";
  // The profile has no secret, so plain clients are used below.
  StandinProcess core(dir.path(), profile, {.env = {{"STANDIN_DELAYS", delays}}});
  ASSERT_TRUE(core.ready()) << core.log();

  // The clock covers both rounds: the one group test and then the 40 parallel single tests.
  auto started = std::chrono::steady_clock::now();
  httplib::Client cli("127.0.0.1", core.port());
  // A read timeout of 60 s is longer than the 40 s the tests would take one after another, so
  // slowness shows up as a timing failure rather than a dropped request.
  cli.set_read_timeout(60, 0);
  auto res = cli.Get("/group/g/delay?timeout=5000&url=x");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body).size(), 40u);
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", core.port());
      c.set_read_timeout(60, 0);
      auto r = c.Get("/proxies/n" + std::to_string(i) + "/delay?timeout=5000&url=x");
      // Only an exact {"delay":1000} body counts, so a test that was cut short or answered
      // differently shows up in the total.
      if (r && r->status == 200 && r->body == R"({"delay":1000})") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 40);
  // The duration is cut down to whole seconds, so anything under 40 full seconds passes.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 40) << "80 tests of one second each, two rounds of 40 side by side";
}

// Without delay knobs a test is a HEAD request to the test address.
TEST_F(StandinTest, MeasuredDelays) {
  // A local target that answers 204 on /generate_204 stands in for the test address.
  httplib::Server target;
  target.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // The port is bound before the listening thread starts, so it is known at once, and the core is
  // started after the target.
  int port = target.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { target.listen_after_bind(); });
  ASSERT_TRUE(start()) << core_->log();
  // The test URL is percent-encoded by hand because Api does not encode paths, and a raw ':' or
  // '/' would otherwise break up the query.
  std::string url = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fgenerate_204";
  std::string closed = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(testing::freePort()) + "%2F";
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/proxies/b/delay?timeout=5000&url=" + url, 200},
      {"/proxies/b/delay?timeout=5000&url=" + url + "&expected=204", 200},
      {"/proxies/b/delay?timeout=5000&url=" + url + "&expected=200%2F300-399", 503},
      {"/proxies/b/delay?timeout=5000&url=" + closed, 503},
      {"/proxies/REJECT/delay?timeout=5000&url=" + url, 503},
      {std::string("/group/") + kSlashGroup + "/delay?timeout=5000&url=" + url, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = api().get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    json body = json::parse(res->body, nullptr, false);
    // A single proxy answers with a delay of at least 1 ms; the group a/b 组 answers with one entry
    // for each of its two members.
    if (c.status == 200 && body.contains("delay")) {
      EXPECT_GE(body["delay"].get<int>(), 1);
    }
    if (c.status == 200 && !body.contains("delay")) {
      EXPECT_EQ(body.size(), 2u) << body;
    }
  }
  // stop() makes listen_after_bind return, so the join below can finish.
  target.stop();
  serving.join();
}

TEST_F(StandinTest, ReloadTheProfile) {
  ASSERT_TRUE(start("profile: {store-selected: true}\n", withMixedPort())) << core_->log();
  // The port the first process got for mixed connections, which failed reloads must leave alone.
  const int first = core_->mixedPort();
  int second = testing::freePort();
  // A selection made before the reload, checked afterwards to show that store-selected keeps it.
  ASSERT_EQ(api().put(std::string("/proxies/") + kGroup, R"({"name":"c"})")->status, 204);
  std::string next = dir_.file("next.yaml");
  std::string text = profile("profile: {store-selected: true}\nmixed-port: " + std::to_string(second) + "\n");
  // The replace swaps the ten characters of "mode: Rule" for "mode: global", so a successful
  // reload is visible in the reported mode.
  text.replace(text.find("mode: Rule"), 10, "mode: global");
  testing::writeText(next, text);
  testing::writeText(dir_.file("bad.yaml"), "proxies: [unclosed\n");
  struct Case {
    std::string body;
    std::string message;  // contained in the 400 message
  } errors[] = {
      {R"({"path":"next.yaml"})", "path is not a absolute path"},
      {R"({"path":"/etc/hostname"})", "path is not subpath of home directory or SAFE_PATHS: /etc/hostname"},
      {json{{"path", dir_.file("bad.yaml")}}.dump(), "is not valid YAML"},
      {json{{"path", dir_.file("missing.yaml")}}.dump(), ": no such file or directory"},
      {R"({"payload":"proxies: [{name: a, type: ss}, {name: a, type: ss}]"})", "duplicate name"},
      {"{", "Body invalid"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.body);
    auto res = api().put("/configs?force=true", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    std::string text = json::parse(res->body, nullptr, false).value("message", "");
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  // After all six failures, the running configuration still uses the first mixed port.
  EXPECT_EQ(api().getJSON("/configs")["mixed-port"], first);

  auto res = api().put("/configs?force=true", json{{"path", next}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204) << res->body;
  json configs = api().getJSON("/configs");
  EXPECT_EQ(configs["mode"], "global");
  EXPECT_EQ(configs["mixed-port"], second);
  // The new mixed port is actually listening, not just reported.
  EXPECT_TRUE(portAccepts(second));
  EXPECT_EQ(api().getJSON("/proxies")["proxies"]["🚀 节点选择"]["now"], "c") << "the stored selection is kept";
  EXPECT_EQ(api("profile-secret").get("/version")->status, 200) << "the controller keeps its secret";

  // A profile given inline works the same way.
  res = api().put("/configs", json{{"payload", "mode: direct\nproxies: []\n"}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(api().getJSON("/configs")["mode"], "direct");
}

TEST(StandinStart, VersionFlag) {
  // -v prints a version containing dev-standin and exits with status 0.
  auto r = testing::runProgram({testing::builtPath("tools/standin-core/standin-core"), "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("dev-standin"), std::string::npos) << r.out;
}

TEST_F(StandinTest, ConsoleFilesWithoutSecret) {
  ASSERT_TRUE(mkdirAll(dir_.file("ui/sub"), 0755).ok());
  testing::writeText(dir_.file("ui/index.html"), "<p>page</p>");
  testing::writeText(dir_.file("ui/app.js"), "let x = 1;");
  testing::writeText(dir_.file("ui/sub/index.html"), "sub");
  ASSERT_TRUE(start()) << core_->log();
  // No secret is sent: console files must be served without one.
  Api anon(core_->port());
  auto redirect = anon.get("/ui");
  ASSERT_TRUE(redirect);
  // A request for /ui without the trailing slash is redirected to /ui/ with a 301.
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "/ui/");
  struct Case {
    std::string path;
    int status;
    std::string body, type;
  } cases[] = {
      {"/ui/", 200, "<p>page</p>", "text/html; charset=utf-8"},
      {"/ui/index.html", 200, "<p>page</p>", "text/html; charset=utf-8"},
      {"/ui/app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
      {"/ui/sub/", 200, "sub", "text/html; charset=utf-8"},
      {"/ui/missing.css", 404, "", ""},
      {"/ui/../profile.yaml", 404, "", ""},
      {"/ui/%2E%2E/profile.yaml", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = anon.get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    }
  }
}

TEST_F(StandinTest, CorsFromTheProfile) {
  for (bool restricted : {false, true}) {
    SCOPED_TRACE(restricted);
    // In the first round no CORS setting is given and every origin gets "*"; in the second, only
    // the listed origin is echoed back and any other gets no header.
    ASSERT_TRUE(start(restricted ? "external-controller-cors: {allow-origins: [\"http://allowed.test\"]}\n" : ""))
        << core_->log();
    struct Case {
      std::string origin;
      std::string allow;  // expected Access-Control-Allow-Origin, empty for none
    } cases[] = {
        {"http://allowed.test", restricted ? "http://allowed.test" : "*"},
        {"http://other.test", restricted ? "" : "*"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.origin);
      // options() sends no secret, yet the preflight must still get 204.
      auto pre = api().options("/proxies/fb", {{"Origin", c.origin},
                                               {"Access-Control-Request-Method", "PUT"},
                                               {"Access-Control-Request-Headers", "content-type"}});
      ASSERT_TRUE(pre);
      EXPECT_EQ(pre->status, 204) << "a preflight needs no secret";
      EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), c.allow);
      if (!c.allow.empty()) {
        EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("PUT"), std::string::npos);
        // The allowed headers echo exactly what the preflight asked for.
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "content-type");
      }
      auto res = api().get("/version", {{"Origin", c.origin}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.allow);
    }
    // A request with no Origin header gets no CORS header at all.
    auto plain = api().get("/version");
    EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin")) << "no Origin, no CORS";
  }
}

TEST_F(StandinTest, MixedPortSignalsAndLogs) {
  ASSERT_TRUE(start("", withMixedPort())) << core_->log();
  const int mixed = core_->mixedPort();
  EXPECT_TRUE(portAccepts(mixed));
  // stop() must report exit status 0, and the log must then mention SIGTERM.
  EXPECT_EQ(core_->stop(), 0);
  std::string log = core_->log();
  // rfind with a start of 0 checks only for a prefix: the log has to begin with "time=".
  EXPECT_EQ(log.rfind("time=", 0), 0u);
  EXPECT_NE(log.substr(0, log.find('\n')).find("development stand-in"), std::string::npos) << log;
  EXPECT_NE(log.find("SIGTERM"), std::string::npos);

  // A taken mixed port is logged; the controller serves anyway.
  testing::LoopbackListener busy(0, 1);
  ASSERT_GE(busy.fd(), 0);
  TempDir other;
  // This profile has no secret, so a plain Api must get 200 even though the mixed port failed.
  StandinProcess core(other.path(), "mixed-port: " + std::to_string(busy.port()) + "\n");
  ASSERT_TRUE(core.ready()) << core.log();
  EXPECT_EQ(Api(core.port()).get("/version")->status, 200);
  // The whole error line is compared, including its level, quoting and the port that was taken.
  EXPECT_NE(core.log().find("level=error msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
                            std::to_string(busy.port()) + ": bind: address already in use\""),
            std::string::npos)
      << core.log();
}

// Each broken profile, whether unreadable, not YAML, not a mapping, with a duplicate name or with
// an unknown group member, must end the program with status 1 and a fatal log line.
TEST(StandinStart, ProfileItCannotReadEndsWithStatusOne) {
  TempDir dir;
  testing::writeText(dir.file("bad.yaml"), "proxies: [unclosed\n");
  testing::writeText(dir.file("list.yaml"), "- a\n- b\n");
  testing::writeText(dir.file("dup.yaml"), "proxies: [{name: a, type: ss}, {name: a, type: ss}]\n");
  testing::writeText(dir.file("member.yaml"), "proxy-groups: [{name: g, type: select, proxies: [nope]}]\n");
  struct Case {
    std::string file, log;
  } cases[] = {
      {dir.file("missing.yaml"), "cannot read " + dir.file("missing.yaml") + ": No such file or directory"},
      {dir.file("bad.yaml"), "is not valid YAML"},
      {dir.file("list.yaml"), "is not a mapping"},
      {dir.file("dup.yaml"), "duplicate name"},
      {dir.file("member.yaml"), "'nope' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = testing::runProgram({testing::builtPath("tools/standin-core/standin-core"), "-d", dir.path(), "-f",
                                  c.file, "-ext-ctl", "127.0.0.1:0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("level=fatal"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.log), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tarvelnost
