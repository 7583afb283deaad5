/*
 * Exercises the controller client helpers against three kinds of peer: an in-process HTTP fake, a
 * raw socket that writes fixed bytes, and a started standin core. FakeController records every
 * request it receives and hands the reply to a replaceable `answer` function. A test points the
 * client's address at the fake, makes its calls, and then inspects `seen()`. RawServer answers a
 * single connection with literal bytes, so that transport failures before, during or after a
 * header can be produced. Together the tests pin URL building, path escaping, how statuses become
 * errors, headers and the bearer secret, timeouts, body caps and requests refused before sending.
 */
#include "control/controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "tests/support/peers.h"
#include "tests/support/standin_process.h"
#include "tests/support/testing.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::TempDir;

// Every transport failure checked here (refused connection, closed socket, timeout) must yield
// exactly this text, so the tests compare whole strings rather than only checking that an error
// exists.
constexpr char kUnavailable[] = "核心控制接口不可用，请先执行 tarvelnost-cli start";

// An in-process controller on a free loopback port that records what it
// received and answers with `answer`.
class FakeController {
 public:
  // One received request, copied out of httplib's request so it outlives the handler call;
  // `header()` below reads the first value stored under a name.
  struct Seen {
    std::string method, target, body;
    httplib::Headers headers;
  };

  FakeController() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // httplib runs handlers on its own threads while the test thread calls `seen()`, so both
        // sides take `mu_`.
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
      }
      // `answer` runs after the lock is released, so a slow answer (as in the timeout test) never
      // blocks `seen()` or another request's recording.
      answer(req, res);
    };
    // Only GET, PUT and PATCH are routed, which are the methods the tests send; ".*" matches every
    // path.
    http_.server.Get(".*", handler);
    http_.server.Put(".*", handler);
    http_.server.Patch(".*", handler);
    http_.start();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(http_.port()); }
  // Returns a copy under the lock, so the caller can index it while the server keeps running.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // Tests replace this between synchronous client calls; the default answers 204 with no body,
  // which the client treats as success.
  std::function<void(const httplib::Request&, httplib::Response&)> answer =
      [](const httplib::Request&, httplib::Response& res) { res.status = 204; };

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  testing::LoopbackHttp http_;  // last: stopped before what its handlers use
};

// A controller client whose address, secret and limit the test sets.
struct Context {
  // The third argument is the timeout in milliseconds (see `timeoutMs`); tests overwrite
  // `address`, `secret` and `timeoutMs` directly.
  controllerClient ctl{kDefaultController, "", 20000};
};

TEST(ControllerAddress, FollowsTheConfiguredController) {
  Context c;
  EXPECT_EQ(controllerURL(c.ctl), "http://127.0.0.1:9090");
  EXPECT_EQ(uiURL(c.ctl), "http://127.0.0.1:9090/ui");
  c.ctl.address = "localhost:19999";
  EXPECT_EQ(controllerURL(c.ctl), "http://localhost:19999");
  EXPECT_EQ(uiURL(c.ctl), "http://localhost:19999/ui");
}

TEST(ControllerAddress, EscapesOnePathSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Proxy", "Proxy"},
      {"a b/c", "a%20b%2Fc"},
      {"节点选择", "%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9"},
      {"🚀 节点选择", "%F0%9F%9A%80%20%E8%8A%82%E7%82%B9%E9%80%89%E6%8B%A9"},
      {"-_.~$&+:=@", "-_.~$&+:=@"},
      {"%?#[]!'()*,;\"\\", "%25%3F%23%5B%5D%21%27%28%29%2A%2C%3B%22%5C"},
      {std::string("\x01\x7f", 2), "%01%7F"},
      {"", ""},
  };
  // The cases fix the rule: letters, "-_.~" and "$&+:=@" stay as they are, while space, "/", "%",
  // "?", "#" and other delimiters are percent-encoded, so a name cannot split or end the path.
  // Non-ASCII text and control bytes are encoded one byte at a time in uppercase hex, and an empty
  // name stays empty.
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
}

// Each status runs through GET, the generic JSON call and PUT. Any 2xx status is success and any
// other status, 3xx included, is an error naming the code. The caller's reply is overwritten only
// on success with a non-blank body, so 204, an empty 200 and a whitespace body leave "untouched",
// and error bodies such as the 401 JSON are never copied.
TEST(ControllerRequests, RepliesAreJudgedByStatus) {
  FakeController fake;
  Context c;
  c.ctl.address = fake.address();
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
    std::string reply;  // what the caller's reply holds afterwards
  } cases[] = {
      {204, "", "", "untouched"},
      {200, "", "", "untouched"},
      {200, " \n\t", "", "untouched"},
      {200, R"({"mode":"rule"})", "", R"({"mode":"rule"})"},
      {202, "[]", "", "[]"},
      {401, R"({"message":"Unauthorized"})", "核心控制接口响应异常: HTTP 401", "untouched"},
      {404, "", "核心控制接口响应异常: HTTP 404", "untouched"},
      {301, "", "核心控制接口响应异常: HTTP 301", "untouched"},
      {500, "oops", "核心控制接口响应异常: HTTP 500", "untouched"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.body);
    // Captures `k` by reference; this is sound because each client call below completes before the
    // loop advances.
    fake.answer = [&](const httplib::Request&, httplib::Response& res) {
      res.status = k.status;
      if (!k.body.empty()) res.set_content(k.body, "application/json");
    };
    std::string reply = "untouched";
    Error err = controllerGET(c.ctl, "/configs", &reply);
    EXPECT_EQ(err ? err.text() : "", k.error);
    EXPECT_EQ(reply, k.reply);
    // Reset, so that a write by the GET above cannot make the PATCH check pass.
    reply = "untouched";
    err = controllerJSON(c.ctl, "PATCH", "/configs", json{{"mode", "global"}}, &reply);
    EXPECT_EQ(err ? err.text() : "", k.error);
    EXPECT_EQ(reply, k.reply);
    // `controllerPUT` takes no reply pointer, so only its error is compared.
    err = controllerPUT(c.ctl, "/proxies/x", json{{"name", "y"}});
    EXPECT_EQ(err ? err.text() : "", k.error);
  }
}

// Returns "<absent>" so that a missing header can be told apart from one sent with an empty value.
std::string header(const FakeController::Seen& s, const std::string& name) {
  auto it = s.headers.find(name);
  return it == s.headers.end() ? "<absent>" : it->second;
}

TEST(ControllerRequests, HeadersSecretAndEscapedNames) {
  FakeController fake;
  Context c;
  c.ctl.address = fake.address();
  // With no secret set, no Authorization header may be sent at all.
  ASSERT_FALSE(controllerGET(c.ctl, "/version"));
  // The secret is sent verbatim after "Bearer ", including its space.
  c.ctl.secret = "s3 cret";
  std::string group = "🚀 a/b 组?#%";
  // The escaped name must reach the server unchanged; the expected target ends in "%3F%23%25",
  // showing that "%" is escaped once and not decoded or escaped again.
  ASSERT_FALSE(controllerPUT(c.ctl, "/proxies/" + escapePathSegment(group), json{{"name", "香港 01"}}));
  ASSERT_FALSE(controllerPATCH(c.ctl, "/configs", json{{"mode", "global"}}));

  // Each call is synchronous, so the three requests are recorded in call order.
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/version");
  EXPECT_EQ(header(seen[0], "Accept"), "application/json");
  EXPECT_EQ(header(seen[0], "Authorization"), "<absent>");
  EXPECT_EQ(seen[0].body, "");

  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/proxies/%F0%9F%9A%80%20a%2Fb%20%E7%BB%84%3F%23%25");
  EXPECT_EQ(header(seen[1], "Authorization"), "Bearer s3 cret");
  EXPECT_EQ(header(seen[1], "Content-Type"), "application/json");
  EXPECT_EQ(header(seen[1], "Accept"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"name":"香港 01"})");

  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].body, R"({"mode":"global"})");
  EXPECT_EQ(header(seen[2], "Authorization"), "Bearer s3 cret");
}

TEST(ControllerRequests, NoReplyMeansTheCoreIsUnavailable) {
  Context c;
  // 300 ms keeps both failure cases short; `freePort()` supplies a port with no listener, so the
  // first connect is refused.
  c.ctl.timeoutMs = 300;

  // Nothing listens.
  c.ctl.address = "127.0.0.1:" + std::to_string(testing::freePort());
  Error err = controllerGET(c.ctl, "/version");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), kUnavailable);

  // A controller that does not answer within the limit.
  FakeController slow;
  std::atomic<bool> release{false};
  slow.answer = [&](const httplib::Request&, httplib::Response& res) {
    // The handler waits up to 200 × 10 ms = 2 s, far past the 300 ms limit, but stops early once
    // `release` is set so the fake can shut down promptly.
    for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 200;
  };
  c.ctl.address = slow.address();
  err = controllerPUT(c.ctl, "/proxies/x", json{{"name", "y"}});
  // Set before the assertions, so an early ASSERT return still lets the handler finish rather than
  // hold the fake's shutdown for 2 s.
  release = true;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), kUnavailable);
}

// A raw listener that answers every connection with `reply` and closes.
class RawServer {
 public:
  // Only one connection is ever accepted. A single read of up to 4096 bytes takes the short
  // request, then the reply is written and the socket closed, so the close marks the end of
  // whatever was sent.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    EXPECT_GE(listener_.fd(), 0);
    thread_ = std::thread([this] {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      // When no client connected, the destructor's shutdown makes `accept` fail, and the thread
      // returns instead of blocking `join`.
      if (c < 0) return;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  // The shutdown must come before `join`; otherwise a server that never got a connection would
  // wait in `accept` forever.
  ~RawServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  std::string reply_;
  testing::LoopbackListener listener_{0, 4};
  std::thread thread_;
};

// The short records are read with a small cap, announced or streamed: a
// larger reply is an error and is not kept (nor read on).
TEST(ControllerRequests, ShortRecordsHaveASmallCap) {
  // The record is 60 << 10 = 61440 filler bytes plus its JSON wrapper and must be accepted.
  // "/announced" declares (64 << 10) + 1 = 65537 bytes through Content-Length, and the third path
  // streams 64 KiB chunks without end, so the record cap lies between these sizes.
  FakeController fake;
  const std::string record = R"({"mode":"rule","x":")" + std::string(60 << 10, 'x') + "\"}";
  fake.answer = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/configs") {
      res.set_content(record, "application/json");
    } else if (req.path == "/announced") {
      res.set_content(std::string((64 << 10) + 1, '['), "application/json");
    } else {
      // The provider never calls `done()`, so the stream only stops when the client drops the
      // connection after hitting the cap.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string piece(1 << 16, '[');
        return sink.write(piece.data(), piece.size());
      });
    }
  };
  Context c;
  c.ctl.address = fake.address();
  std::string reply;
  ASSERT_FALSE(controllerGETRecord(c.ctl, "/configs", &reply));
  EXPECT_EQ(reply, record);
  for (const char* path : {"/announced", "/endless"}) {
    reply = "untouched";
    Error err = controllerGETRecord(c.ctl, path, &reply);
    ASSERT_TRUE(err) << path;
    EXPECT_NE(err.text().find("body limit exceeded"), std::string::npos) << err.text();
    // Going over the cap is reported as a body-limit error, never as an unavailable controller,
    // unlike a timeout.
    EXPECT_FALSE(err.is(ErrorKind::controllerUnavailable)) << path;
    EXPECT_EQ(reply, "untouched");
  }
}

TEST(ControllerRequests, TransportFailuresAfterOrWithoutAHeader) {
  Context c;
  {
    // An empty reply closes the connection before any status line, which counts as the core being
    // unavailable.
    RawServer closes("");
    c.ctl.address = closes.address();
    Error err = controllerGET(c.ctl, "/version");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), kUnavailable) << "closed before any reply";
  }
  {
    // The header promises 100 bytes but fewer arrive before the close; this is an error other than
    // the unavailable text, and the reply keeps its old value.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"mode\":");
    c.ctl.address = cut.address();
    std::string reply = "untouched";
    Error err = controllerGET(c.ctl, "/configs", &reply);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text(), kUnavailable) << "a body that breaks off is passed on as it is";
    EXPECT_EQ(reply, "untouched");
  }
  {
    // An HTTP/1.0 reply without Content-Length has a body that ends with the connection; it is
    // accepted whole.
    RawServer oldStyle("HTTP/1.0 200 OK\r\n\r\n{\"mode\":\"global\"}");
    c.ctl.address = oldStyle.address();
    std::string reply;
    ASSERT_FALSE(controllerGET(c.ctl, "/configs", &reply));
    EXPECT_EQ(reply, R"({"mode":"global"})") << "a body that ends with the connection";
  }
}

// Bad addresses fail while the URL is parsed, with messages that quote the full URL: a non-numeric
// port, a port above 65535, and a space in the host. An empty address fails for having no host.
TEST(ControllerRequests, RequestsThatCannotBeBuiltAreReportedAsSuch) {
  Context c;
  struct Case {
    std::string controller, error;
  } cases[] = {
      {"127.0.0.1:abc", R"(parse "http://127.0.0.1:abc/version": invalid port ":abc" after host)"},
      {"127.0.0.1:99999", R"(parse "http://127.0.0.1:99999/version": invalid port ":99999" after host)"},
      {"bad host:1", R"(parse "http://bad host:1/version": invalid character " " in host name)"},
      {"", "http: no Host in request URL"},
  };
  for (const auto& k : cases) {
    c.ctl.address = k.controller;
    Error err = controllerGET(c.ctl, "/version");
    ASSERT_TRUE(err) << k.controller;
    EXPECT_EQ(err.text(), k.error);
  }

  FakeController fake;
  c.ctl.address = fake.address();
  // "\xff\xfe" is not valid UTF-8, so serializing the body fails, and the error carries the "json:
  // " prefix.
  Error err = controllerPUT(c.ctl, "/proxies/x", json{{"name", std::string("\xff\xfe")}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("json: ", 0), 0u) << err.text();
  // "BREW" is refused as a method before any connection is made.
  err = controllerJSON(c.ctl, "BREW", "/proxies/x", json{{"name", "y"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), R"(net/http: invalid method "BREW")");
  // Neither refused request, the bad body nor the bad method, reached the fake.
  EXPECT_TRUE(fake.seen().empty()) << "nothing is sent for a request that cannot be built";
}

TEST(ControllerRequests, AgainstTheStandinCore) {
  TempDir dir;
  // The core's config sets the secret and two select groups, one with "/" in its name, so escaping
  // is checked against a real router; `ready()` must hold before use, and its log is printed when
  // it does not.
  testing::StandinProcess core(dir.path(),
                               "secret: core-secret\n"
                               "proxies: [{name: 香港 01, type: ss}, {name: b, type: vmess}]\n"
                               "proxy-groups:\n"
                               "  - {name: 🚀 节点选择, type: select, proxies: [香港 01, b]}\n"
                               "  - {name: a/b 组, type: select, proxies: [b, 香港 01]}\n");
  ASSERT_TRUE(core.ready()) << core.log();
  Context c;
  c.ctl.address = core.controller();
  c.ctl.secret = "core-secret";

  std::string version;
  ASSERT_FALSE(controllerGET(c.ctl, "/version", &version));
  EXPECT_EQ(json::parse(version)["meta"], true);
  // Each group is switched to "b" and then back to "香港 01", so the final `now` of "a/b 组" proves
  // that the second PUT took effect.
  for (const std::string group : {"🚀 节点选择", "a/b 组"}) {
    Error err = controllerPUT(c.ctl, "/proxies/" + escapePathSegment(group), json{{"name", "b"}});
    ASSERT_FALSE(err) << err.text();
    err = controllerPUT(c.ctl, "/proxies/" + escapePathSegment(group), json{{"name", "香港 01"}});
    ASSERT_FALSE(err) << err.text();
  }
  ASSERT_FALSE(controllerPATCH(c.ctl, "/configs", json{{"mode", "global"}}));
  std::string proxies, configs;
  ASSERT_FALSE(controllerGET(c.ctl, "/proxies", &proxies));
  ASSERT_FALSE(controllerGET(c.ctl, "/configs", &configs));
  EXPECT_EQ(json::parse(proxies)["proxies"]["a/b 组"]["now"], "香港 01");
  EXPECT_EQ(json::parse(configs)["mode"], "global");

  // An unknown group yields 404. Clearing the secret then yields 401, showing that the core
  // enforces the secret from its config.
  Error err = controllerPUT(c.ctl, "/proxies/" + escapePathSegment("missing"), json{{"name", "b"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "核心控制接口响应异常: HTTP 404");
  c.ctl.secret = "";
  err = controllerGET(c.ctl, "/version");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "核心控制接口响应异常: HTTP 401");
}

}  // namespace
}  // namespace tarvelnost
