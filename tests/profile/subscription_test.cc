// The subscription refresh: addresses and candidates, the plausibility
// test, and a real run of `update` against the demo panel whose stored
// profile both YAML readers accept. (The download and the `update` handler
// in process are tested with the commands, in tests/app.)
#include "profile/subscription.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.h"
#include "profile/yaml_tree.h"
#include "tests/profile/yaml_check.h"
#include "tests/support/peers.h"
#include "tests/support/testing.h"
#include "util/fs.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::ownRead;
using testing::TempDir;

// The table pins readSubscribeToken. The fallback comes back when the link has no query, when its
// first token value is empty (a later token is not used), when a semicolon follows the value, or
// when the link does not parse: an open bracket, a non-numeric port, a space, control byte or bad
// escape before the query, or a scheme starting with a digit. Values are percent-decoded with '+'
// read as a space. A bad escape in another parameter does not stop the token being read, and a
// fragment is cut off.
TEST(SubscribeToken, ReadFromTheLinkElseTheFallback) {
  struct Case {
    const char* link;
    const char* expected;
  };
  const Case cases[] = {
      {"", "fallback"},
      {"https://panel.example/s/abc123", "fallback"},
      {"https://panel.example/api/v1/client/subscribe?token=abc&flag=x", "abc"},
      {"https://panel.example/?token=&token=second", "fallback"},
      {"https://panel.example/?token=%20spaced%20", " spaced "},
      {"https://panel.example/?token=a+b%2Bc", "a b+c"},
      {"https://panel.example/?a=%zz&token=kept", "kept"},
      {"https://panel.example/?token=t;x=1", "fallback"},
      {"https://panel.example/?token=t#fragment", "t"},
      {"?token=relative", "relative"},
      {"token=t", "fallback"},
      {"http://[::1/?token=t", "fallback"},
      {"http://host:port/?token=t", "fallback"},
      {"https://bad host/?token=t", "fallback"},
      {"https://panel.example/%zz?token=t", "fallback"},
      {"https://panel.example/\x01?token=t", "fallback"},
      {"1http://x/?token=t", "fallback"},
  };
  // The link is streamed into each failure, so the failing row can be found.
  for (const Case& c : cases) {
    EXPECT_EQ(readSubscribeToken(c.link, "fallback"), c.expected) << c.link;
  }
}

// The client subscribe path goes after any path in the base, and the scheme is lower-cased but the
// host is not. flag=flclash comes before the token, whose form encoding turns a space into '+',
// escapes '/', '+', '=' and '&', and escapes UTF-8 bytes one by one (é becomes %C3%A9). An empty
// base or an empty token gives an empty string.
TEST(SubscribeURL, BuiltOnTheAPIAddress) {
  struct Case {
    const char* base;
    const char* token;
    const char* expected;
  };
  const Case cases[] = {
      {"https://api.example", "abc", "https://api.example/api/v1/client/subscribe?flag=flclash&token=abc"},
      {"https://api.example/panel", "a b/+=&é",
       "https://api.example/panel/api/v1/client/subscribe?flag=flclash&token=a+b%2F%2B%3D%26%C3%A9"},
      {"HTTP://API.example:8080", "t", "http://API.example:8080/api/v1/client/subscribe?flag=flclash&token=t"},
      {"https://api.example", "", ""},
      {"", "abc", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildSubscribeURL(c.base, c.token), c.expected) << c.base << " " << c.token;
  }
}

// flag=flclash comes first, then the address's own flag if it differs, then clash and clashmeta.
// Last comes the address's own flag with target=clash added. In the first case flclash is not
// repeated, so four candidates remain; in the second, old gives five.
TEST(SubscribeURL, CandidatesInOrder) {
  EXPECT_EQ(clashSubscribeURLs("https://api.example/api/v1/client/subscribe?flag=flclash&token=t"),
            (std::vector<std::string>{
                "https://api.example/api/v1/client/subscribe?flag=flclash&token=t",
                "https://api.example/api/v1/client/subscribe?flag=clash&token=t",
                "https://api.example/api/v1/client/subscribe?flag=clashmeta&token=t",
                "https://api.example/api/v1/client/subscribe?flag=flclash&target=clash&token=t",
            }));
  // Other parameters are kept, keys sorted, repeated values in order.
  EXPECT_EQ(clashSubscribeURLs("https://x.example/p?b=2&a=1&a=0&flag=old#top"),
            (std::vector<std::string>{
                "https://x.example/p?a=1&a=0&b=2&flag=flclash#top",
                "https://x.example/p?a=1&a=0&b=2&flag=old#top",
                "https://x.example/p?a=1&a=0&b=2&flag=clash#top",
                "https://x.example/p?a=1&a=0&b=2&flag=clashmeta#top",
                "https://x.example/p?a=1&a=0&b=2&flag=old&target=clash#top",
            }));
  // An address that does not parse is tried as it is, once.
  EXPECT_EQ(clashSubscribeURLs("http://[::1/x"), std::vector<std::string>{"http://[::1/x"});
}

// The query is rebuilt with keys sorted, and an override replaces every value of its key (two
// flags become one). Escapes are normalised: %41 becomes A, %2f becomes %2F, and a bare key gains
// '='. A lone '?' survives when there are no overrides. Text with no scheme still gets the query
// appended, but an address with a bad port comes back unchanged.
TEST(SubscribeURL, ReplaceQueryKeepsTheRest) {
  struct Case {
    const char* address;
    std::map<std::string, std::string> overrides;
    const char* expected;
  };
  const Case cases[] = {
      {"https://x.example/p", {{"flag", "clash"}}, "https://x.example/p?flag=clash"},
      {"https://x.example/p?", {}, "https://x.example/p?"},
      {"https://x.example/p?z=1&flag=a&flag=b", {{"flag", "c"}}, "https://x.example/p?flag=c&z=1"},
      {"https://u:p@x.example:8443/a%20b?q=%41#f", {}, "https://u:p@x.example:8443/a%20b?q=A#f"},
      {"https://x.example/p?k", {}, "https://x.example/p?k="},
      {"https://x.example/p?=v&k=a%2fb", {}, "https://x.example/p?=v&k=a%2Fb"},
      {"not a url at all", {{"flag", "x"}}, "not a url at all?flag=x"},
      {"http://bad port:x/", {{"flag", "x"}}, "http://bad port:x/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceQuery(c.address, c.overrides), c.expected) << c.address;
  }
}

// Empty strings and later repeats are dropped, and first-seen order is kept, so an all-empty input
// gives an empty list.
TEST(SubscribeURL, UniqueStringsKeepsFirstOccurrences) {
  EXPECT_EQ(uniqueStrings({"", "a", "b", "a", "", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(uniqueStrings({"", ""}).empty());
}

// Leading byte order marks (even two) and whitespace are skipped. port and mixed-port count only
// as the first key, while proxies, proxy-groups and rules count at any line start, after LF or
// CRLF. Indented keys, a key without a colon, an HTML page and a single encoded line are refused.
TEST(ClashYAMLTest, MarkersAtTheStartOrAtALineStart) {
  struct Case {
    std::string body;
    bool expected;
  };
  const Case cases[] = {
      {"proxies:\n  - a", true},
      {"\xEF\xBB\xBF\n\r\n  \tproxies: []", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBFrules: []", true},
      {"port: 7890\nmode: rule", true},
      {"mixed-port: 7890", true},
      {"proxy-groups: []", true},
      {"# converted\nproxies: []", true},
      {"mode: rule\nrules:\n- MATCH,DIRECT", true},
      {"a: 1\r\nproxy-groups: []", true},
      {"mode: rule\nport: 7890\n", false},
      {"mode: rule\nmixed-port: 7890\n", false},
      {"mode: rule\n  proxies: []\n", false},
      {"<!DOCTYPE html><html><body>proxies: login</body></html>", false},
      {"c3M6Ly9ZV1Z6TFRJMU5pMW5ZMjA2TWpBeU5EQXhNREVAaGswMS5ub2Rlcy5kZW1vLmV4YW1wbGU6MjAwMDEjSEswMQ==", false},
      {"", false},
      {" \t\r\n", false},
      {"proxies", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looksLikeClashYAML(c.body), c.expected) << c.body;
  }
}

// The seam with HOME pointing at the test's home, so that the sealed files
// the program wrote can be opened here.
class HomeSystem : public RealSystem {
 public:
  explicit HomeSystem(std::string home) : home_(std::move(home)) {}
  // Only HOME is replaced, and every other variable still comes from the real environment. This
  // lets readEncryptedFile find the home the child process was given.
  std::optional<std::string> getenv(const std::string& name) override {
    if (name == "HOME") return home_;
    return RealSystem::getenv(name);
  }

 private:
  std::string home_;
};

// The test logs in to the demo panel over HTTP and writes a config holding the auth data, the API
// base and one host rewrite, plus a stale runtime config. It then runs `update` as a child
// process, decrypts the stored profile and reloads the config.
TEST(RefreshEndToEnd, DemoPanelThroughTheProgram) {
  TempDir dir;
  testing::DemoPanel demo({});

  httplib::Client client(demo.base());
  auto login = client.Post("/api/v1/passport/auth/login",
                           R"({"email":"demo@example.com","password":"demo-password"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string authData = json::parse(login->body)["data"]["auth_data"];

  const std::string home = dir.file("home");
  const std::string data = dir.file("data");
  // mkdirAll gives a false value on success, so each call is asserted false.
  ASSERT_FALSE(mkdirAll(data, 0700));
  ASSERT_FALSE(mkdirAll(home, 0700));
  testing::writeText(data + "/config.json",
                     json{{"token", authData},
                          {"api_base_url", demo.base()},
                          {"node_host_rewrite", {{"hk01.nodes.demo.example", "hk01.moved.example"}}}}
                         .dump());
  // update must delete this stale runtime config, as checked after the run.
  testing::writeText(data + "/runtime-config.yaml", "stale\n");

  testing::RunOptions run;
  // TARVELNOST_API and TARVELNOST_CORE are given as nullopt, so the runner's own environment
  // cannot change which API base the child uses.
  run.env = {{"HOME", home}, {"TARVELNOST_HOME", data}, {"TARVELNOST_API", std::nullopt},
             {"TARVELNOST_CORE", std::nullopt}};
  testing::RunResult r = testing::runCli({"update"}, run);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // rfind at position 0 tests for a prefix. The output must start with the profile path, then the
  // plan name, then a traffic line beginning with upload=.
  EXPECT_EQ(r.out.rfind("订阅已更新: " + data + "/profile.yaml.enc\n当前套餐: 标准套餐 100G\n流量信息: upload=", 0), 0u)
      << r.out;
  EXPECT_FALSE(fileExists(data + "/runtime-config.yaml"));

  HomeSystem seam(home);
  // From here to the end of the test, system calls go through the seam.
  ScopedSystem scoped(seam);
  auto text = readEncryptedFile(data + "/profile.yaml.enc", "profile");
  ASSERT_TRUE(text) << text.error().text();
  // ownRead gives the typed form, where integers become {"!!int": ...} objects. Comparing the
  // passwords with plain strings therefore proves they stayed texts and did not become numbers.
  json stored = ownRead(*text);
  EXPECT_EQ(stored["mode"], "rule");
  EXPECT_EQ(stored["allow-lan"], false);
  EXPECT_EQ(stored["external-ui"], data + "/ui");
  ASSERT_EQ(stored["proxies"].size(), 5u);
  EXPECT_EQ(stored["proxies"][0]["name"], "🇭🇰 香港 01 | SS");
  // The node_host_rewrite entry replaced the panel's host name.
  EXPECT_EQ(stored["proxies"][0]["server"], "hk01.moved.example");
  EXPECT_EQ(stored["proxies"][0]["password"], "20240101");
  EXPECT_EQ(stored["proxies"][4]["password"], "123456");
  EXPECT_EQ(stored["proxy-groups"][0]["proxies"][0], "自动选择");
  EXPECT_EQ(stored["rules"].back(), "MATCH,节点选择");
  // Without the yaml.v3 checker this second reading is silently left out, and the test still
  // passes.
  if (testing::coreReaderAvailable()) {
    std::string error;
    auto core = testing::coreRead(*text, &error);
    ASSERT_TRUE(core) << error;
    EXPECT_EQ((*core)["proxies"][0]["password"], "20240101");
  }

  auto saved = loadConfig(data + "/config.json");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->PlanName, "标准套餐 100G");
  EXPECT_FALSE(saved->ClientToken.empty());
  // The subscribe address is rebuilt from the API base and the client token the panel issued, with
  // flag=flclash.
  EXPECT_EQ(saved->SubscribeURL,
            demo.base() + "/api/v1/client/subscribe?flag=flclash&token=" + saved->ClientToken);
  EXPECT_EQ(saved->LastSubscriptionHeader.rfind("upload=", 0), 0u);
  // The login auth data stays as the saved Token after the refresh.
  EXPECT_EQ(saved->Token, authData);
}

}  // namespace
}  // namespace tarvelnost
