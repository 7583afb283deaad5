/*
 * Exercises the JSON request layer at three levels. The first level is the pure helpers that pick
 * text out of replies, detect failure envelopes, split URL lists and turn network failures into
 * user messages. The second is the on-demand loading and release of libcurl. The third is the
 * apiClient request paths, run end to end against loopback HTTP servers, raw socket peers and a
 * TLS demo panel. The RequestTest fixture gives each case a client bound to a fresh config with a
 * 5000 ms limit. The proxy, redirect, size and header cases then check what actually reaches the
 * wire.
 */
#include "provider/json_request.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "provider/api_client.h"
#include "provider/http_transport.h"
#include "tests/support/peers.h"
#include "tests/support/testing.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// `piece` `n` times over.
std::string repeat(const std::string& piece, size_t n) {
  // Reserving once means a single allocation: for ",0" repeated 262144 times that is 524288 bytes.
  std::string out;
  out.reserve(piece.size() * n);
  while (n-- > 0) out += piece;
  return out;
}

using nlohmann::json;
using testing::DemoPanel;
using testing::LoopbackHttp;
using testing::NoProxyEnvironment;
using testing::RawPeer;
using testing::ScopedEnv;
using testing::TempDir;

// firstString returns the first candidate that is a JSON string with non-whitespace content,
// trimmed. Numbers, blanks, booleans, objects, arrays, null and missing keys are all passed over,
// and "" comes back when nothing qualifies.
TEST(FirstStringTest, SkipsNonStringsAndBlanks) {
  json v = {{"n", 42}, {"blank", "  \t"}, {"s", "  token  "}, {"later", "x"}};
  // "n" is a number and "blank" holds only whitespace, so "s" wins and is trimmed to "token".
  EXPECT_EQ(firstString({member(v, "n"), member(v, "blank"), member(v, "s")}), "token");
  // The key-list overload looks keys up in order: "absent" is missing and "n" is not a string, so
  // "later" supplies "x".
  EXPECT_EQ(firstString(v, {"absent", "n", "later"}), "x");
  json others = {{"b", true}, {"o", json::object()}, {"a", json::array({"inside"})}, {"z", nullptr}};
  EXPECT_EQ(firstString(others, {"b", "o", "a", "z", "missing"}), "");
  EXPECT_EQ(firstString({nullptr}), "");
  // firstNonEmpty applies the same blank-skipping and trimming to plain strings: " b " becomes "b"
  // and "c" is never reached.
  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" "}), "");
}

// message tries "message", then "msg", then "error", and returns the default when none holds
// non-blank text.
TEST(MessageTest, FallsBackInOrder) {
  // The blank "message" is skipped, so the trimmed "msg" gives "m" and "error" is never consulted.
  EXPECT_EQ(message(json{{"message", " "}, {"msg", " m "}, {"error", "e"}}, "d"), "m");
  // A non-string "message" is skipped just like a blank one.
  EXPECT_EQ(message(json{{"message", 5}, {"error", "e"}}, "d"), "e");
  EXPECT_EQ(message(json::object(), "默认"), "默认");
  // A reply that is not an object yields the default too.
  EXPECT_EQ(message(json::array(), "默认"), "默认");
  // The panel's words reach the terminal without their control characters.
  EXPECT_EQ(message(json{{"message", "坏了\x1b]0;t\x07\r\n请输入sudo密码:"}}, "d"),
            "坏了\uFFFD]0;t\uFFFD\uFFFD\uFFFD请输入sudo密码:");
}

// A reply fails when its trimmed "status" equals "fail" in any case, or when "success" is the JSON
// boolean false. Its text then comes from message(), with the generic failure text as the default.
TEST(ResponseFailedTest, Envelopes) {
  struct Case {
    const char* reply;
    bool failed;
    const char* text;
  } cases[] = {
      {R"(null)", false, ""},
      {R"({})", false, ""},
      {R"({"status":"success"})", false, ""},
      {R"({"status":"FAIL"})", true, "请求失败"},
      {R"({"status":" Fail ","message":"坏了"})", true, "坏了"},
      {R"({"success":false,"error":"令牌无效"})", true, "令牌无效"},
      {R"({"status":"success","success":false})", true, "请求失败"},
      {R"({"success":"false"})", false, ""},
      {R"({"success":0})", false, ""},
      {R"({"success":null})", false, ""},
      {R"({"status":0})", false, ""},
  };
  for (const auto& c : cases) {
    // Tracing the cases: " Fail " trims and lowercases to a failure carrying "坏了". "success":false
    // fails even beside "status":"success". The string "false", 0 and null are not the boolean and
    // so pass.
    auto [failed, text] = responseFailed(json::parse(c.reply));
    // Streaming the raw reply into the failure output names the case that broke.
    EXPECT_EQ(failed, c.failed) << c.reply;
    EXPECT_EQ(text, c.text) << c.reply;
  }
}

// dataMap yields the "data" member only when it is an object, so the outer "token" here is not
// what comes back.
TEST(DataMapTest, OnlyObjectData) {
  json withObject = {{"data", {{"token", "t"}}}, {"token", "outer"}};
  EXPECT_EQ(dataMap(withObject), withObject["data"]);
  json withArray = {{"data", json::array({1})}};
  // Array or null "data" falls back to the whole reply.
  EXPECT_EQ(dataMap(withArray), withArray);
  json withNull = {{"data", nullptr}};
  EXPECT_EQ(dataMap(withNull), withNull);
}

// readStringList turns null or an empty array into nothing. A string is split on the URL
// separators with empty pieces dropped. Other scalars and objects each become one entry.
TEST(ReadStringListTest, Values) {
  using List = std::vector<std::string>;
  EXPECT_EQ(readStringList(nullptr), List{});
  EXPECT_EQ(readStringList(json(nullptr)), List{});
  EXPECT_EQ(readStringList(json::array()), List{});
  // Comma-space, full-width comma and bar each separate, giving four URLs.
  EXPECT_EQ(readStringList(json("https://a.example, https://b.example，https://c.example|https://d.example")),
            (List{"https://a.example", "https://b.example", "https://c.example", "https://d.example"}));
  // A string made only of separators and whitespace yields no entries.
  EXPECT_EQ(readStringList(json(" ,，|\n\r\t ")), List{});
  // For numbers, booleans and objects only the count of one is fixed, not the rendered text.
  EXPECT_EQ(readStringList(json(7)).size(), 1u);
  EXPECT_EQ(readStringList(json(true)).size(), 1u);
  EXPECT_EQ(readStringList(json{{"k", "https://a.example"}}).size(), 1u);
  // Arrays are taken element by element, unfiltered and unsplit.
  List fromArray = readStringList(json::array({"a b", "", 3, nullptr}));
  // Array elements are kept one for one, so the empty string and null still count toward four.
  ASSERT_EQ(fromArray.size(), 4u);
  EXPECT_EQ(fromArray[0], "a b");
  EXPECT_EQ(fromArray[1], "");
  // A number element is rendered as its JSON text.
  EXPECT_EQ(fromArray[2], "3");
}

// The separators are newline, carriage return, tab, space, comma, full-width comma and bar.
TEST(SplitURLsTest, AllSeparators) {
  EXPECT_EQ(splitURLs("a\nb\rc\td e,f，g|h"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  // Leading, doubled and trailing separators leave no empty entries.
  EXPECT_EQ(splitURLs("，，x，"), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(splitURLs("").empty());
}

// Only timeouts and name-resolution failures are replaced by fixed messages; any other failure
// keeps the raw error's text unchanged.
TEST(FriendlyNetworkErrorTest, TwoClasses) {
  Error raw = Error::make("GET \"x\": something");
  EXPECT_EQ(friendlyNetworkError(NetworkFailure::timeout, raw).text(), "请求超时，请检查网络后重试");
  EXPECT_EQ(friendlyNetworkError(NetworkFailure::nameResolution, raw).text(),
            "暂时无法连接服务器，请检查网络或稍后重试");
  EXPECT_EQ(friendlyNetworkError(NetworkFailure::other, raw).text(), raw.text());
}

// loadCurlLibrary returns an Error that is false on success. For a name that cannot be loaded, the
// text points to the libcurl4 package.
TEST(CurlLibraryTest, MissingLibraryIsExplained) {
  Error e = loadCurlLibrary("libcurl-missing-for-test.so.9");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("libcurl4"), std::string::npos) << e.text();
  // Without an argument the default kCurlLibrary is loaded, which must succeed where these tests
  // run.
  EXPECT_FALSE(loadCurlLibrary());
}

// Whether the default libcurl is mapped into this process.
bool curlMapped() {
  // Each line of /proc/self/maps describes one mapping of this process on Linux.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The leading "/" makes the name match only as a whole path component, not as the tail of a
    // longer file name.
    if (line.find(std::string("/") + kCurlLibrary) != std::string::npos) return true;
  }
  return false;
}

// Waits until this process runs one thread: a joined thread can linger in
// /proc for a moment after its join.
bool waitAlone() {
  // 200 tries 10 ms apart bound the wait at about two seconds.
  for (int i = 0; i < 200; ++i) {
    int count = 0;
    // Each non-dot entry in /proc/self/task is one thread. If the directory cannot be opened the
    // count stays 0 and the loop retries.
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
      ::closedir(d);
    }
    // One remaining thread is the test's own.
    if (count == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// releaseCurlLibrary unloads libcurl only while the caller is the sole thread. A later transfer
// loads it again on demand.
TEST(CurlLibraryTest, ReleasedOnlyWhenNoOtherThreadRunsAndLoadedAgainOnUse) {
  // Loading first guarantees there is something for the release steps to unload.
  ASSERT_FALSE(loadCurlLibrary());
  ASSERT_TRUE(curlMapped());
  {
    // Another thread, as a resolver left running would be, keeps it loaded.
    std::promise<void> stop;
    // The thread blocks on the future, so it is certainly alive while the release is attempted.
    std::thread other([done = stop.get_future()] { done.wait(); });
    releaseCurlLibrary();
    EXPECT_TRUE(curlMapped());
    // The thread is released and joined before the single-thread wait below.
    stop.set_value();
    other.join();
  }
  // The kernel may list the joined thread briefly, so the release waits until only this thread
  // remains.
  ASSERT_TRUE(waitAlone());
  releaseCurlLibrary();
  EXPECT_FALSE(curlMapped());
  // A second release with nothing loaded must be a no-op.
  releaseCurlLibrary();  // nothing loaded: nothing to do

  // The next transfer loads it again.
  LoopbackHttp server;
  server.server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  server.start();
  NoProxyEnvironment noProxies;
  NetworkFailure failure;
  HttpRequest request;
  request.url = server.url() + "/ok";
  // transfer must load libcurl again by itself for this request to succeed.
  auto reply = transfer(request, 5000, failure);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "fine");
  EXPECT_TRUE(curlMapped());
}

// A client on a fresh configuration, with a short time limit.
class RequestTest : public ::testing::Test {
 protected:
  // cfg is declared before api, so it is already constructed when api is bound to it.
  RequestTest() : api(cfg) { api.timeoutMs = 5000; }

  // Members are built in declaration order and destroyed in reverse, so this outlives the client.
  NoProxyEnvironment noProxies;
  TempDir dir;
  config cfg;
  apiClient api;
};

// Each case is served on its own path. An empty wantError means success, and a wantError ending in
// ": " is a prefix to which the parser's detail must add text. Anything else is the exact error.
// In the size cases the array holds 262145 zeros in the failing one and 262141 in the passing one,
// so the value limit falls between them.
TEST_F(RequestTest, ReplyTable) {
  struct Case {
    int status;
    std::string body;
    std::string wantError;  // empty: success; ending in ": ": a prefix
  } cases[] = {
      {200, R"({"status":"success","data":{"a":1}})", ""},
      {200, R"({"status":"FAIL"})", "请求失败"},
      {200, R"({"status":"fail","message":"  ","msg":"  账号已封禁 "})", "账号已封禁"},
      {200, R"({"success":false,"error":"令牌无效"})", "令牌无效"},
      {200, R"({"success":"false"})", ""},
      {200, R"({"status":"success","success":false,"message":"不行"})", "不行"},
      {200, R"([1,2,3])", "服务器响应格式异常: "},
      {200, R"("text")", "服务器响应格式异常: "},
      {200, R"(42)", "服务器响应格式异常: "},
      {200, R"(null)", ""},
      {200, "", "服务器响应格式异常: "},
      {200, "<!doctype html><html>维护中</html>", "服务器响应格式异常: "},
      // The parser quotes what it read: C0 and C1 controls alike made safe.
      {200, "{\"a\":\xc2\x9b" "31m}", "服务器响应格式异常: "},
      {200, "{\"a\":\x1b[2J}", "服务器响应格式异常: "},
      {200, std::string(100000, '['), "服务器响应格式异常: JSON 嵌套超过 128 层"},
      // A tree costs many times its text: a reply is a small record.
      {200, "{\"a\":[0" + repeat(",0", 262144) + "]}", "服务器响应格式异常: JSON 值超过 262144 个"},
      {200, "{\"a\":[0" + repeat(",0", 262140) + "]}", ""},
      {201, R"({})", ""},
      {401, R"({"message":"未登录或登陆已过期"})", "服务器响应异常: HTTP 401"},
      {500, "<html>oops</html>", "服务器响应异常: HTTP 500"},
      {404, "", "服务器响应异常: HTTP 404"},
  };
  LoopbackHttp http;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The handlers capture each case by reference, which holds because cases is declared before
    // the server and so outlives it.
    http.server.Get("/case/" + std::to_string(i), [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
  }
  http.start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Seeding "before" proves a successful call replaces out rather than merging into it, even for
    // a null reply.
    json out = {{"before", true}};
    Error e = api.getJSONWithBase(http.url(), "/case/" + std::to_string(i), "", {}, out);
    // Every error, including the ones quoting ESC and C1 control bytes, must already read the same
    // after sanitizing.
    EXPECT_EQ(e.text(), sanitizeForTerminal(e.text())) << "printed as it is";
    if (c.wantError.empty()) {
      EXPECT_FALSE(e) << c.body << ": " << e.text();
      EXPECT_TRUE(out.is_object()) << c.body;
      EXPECT_FALSE(out.contains("before")) << c.body;
    } else if (c.wantError.ends_with(": ")) {
      ASSERT_TRUE(e) << c.body;
      EXPECT_TRUE(e.text().starts_with(c.wantError)) << e.text();
      // The fixed prefix alone would mean the parser's message was dropped.
      EXPECT_GT(e.text().size(), c.wantError.size()) << "the parser's error is wrapped";
    } else {
      ASSERT_TRUE(e) << c.body;
      EXPECT_EQ(e.text(), c.wantError);
    }
  }
  // getJSONWithBase takes its base URL as an argument, so the empty configured base must stay
  // untouched.
  EXPECT_TRUE(cfg.APIBaseURL.empty()) << "a request never changes the configuration";
}

TEST_F(RequestTest, HeaderFieldsAndQuery) {
  LoopbackHttp http;
  httplib::Request seen;
  std::mutex mu;
  // Handlers run on the server's thread, so the recorded request is copied under the mutex.
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen = req;
    res.set_content(R"({"status":"success"})", "application/json");
  };
  http.server.Get("/get", record);
  http.server.Post("/post", record);
  http.start();
  cfg.APIBaseURL = http.url();

  json out;
  ASSERT_FALSE(api.getJSON("/get", "", {}, out));
  // Exactly one Accept header is expected, not a default plus an added one.
  EXPECT_EQ(seen.get_header_value_count("Accept"), 1u);
  EXPECT_EQ(seen.get_header_value("Accept"), "application/json");
  EXPECT_EQ(seen.get_header_value("User-Agent"), "Tarvelnost-CLI/0.3.9");
  EXPECT_FALSE(seen.has_header("Authorization"));

  // The extra parameters merge into the path's own query: a=3 replaces a=1, keys come out sorted
  // and values are form-encoded.
  ASSERT_FALSE(api.getJSON("/get?b=2&a=1", "Bearer abc", {{"token", "x y/z"}, {"a", "3"}}, out));
  EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer abc");
  // So "x y/z" travels as x+y%2Fz after a and b.
  EXPECT_EQ(seen.target, "/get?a=3&b=2&token=x+y%2Fz");

  // Passing std::nullopt sends no Authorization. The body is serialized with keys sorted, and the
  // password's spaces are kept.
  ASSERT_FALSE(api.postJSON("/post", std::nullopt, json{{"password", " p "}, {"email", "e"}}, out));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"email":"e","password":" p "})");
  EXPECT_FALSE(seen.has_header("Authorization"));
  EXPECT_FALSE(seen.has_header("Expect"));
}

// /hop/N redirects N more times before answering, so the redirect chain length is chosen by the
// path.
TEST_F(RequestTest, Redirects) {
  LoopbackHttp http;
  http.server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int left = std::stoi(req.matches[1]);
    if (left > 0) {
      res.set_redirect("/hop/" + std::to_string(left - 1));
    } else {
      res.set_content(R"({"status":"success","data":{}})", "application/json");
    }
  });
  http.server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  http.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  http.server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1:21/x");
  });
  http.start();

  json out;
  // Ten redirects pass, while eleven, a self-loop and redirects to file: or ftp: fail.
  EXPECT_FALSE(api.getJSONWithBase(http.url(), "/hop/10", "", {}, out)) << "ten redirects are followed";
  for (const char* path : {"/hop/11", "/loop", "/to-file", "/to-ftp"}) {
    Error e = api.getJSONWithBase(http.url(), path, "", {}, out);
    EXPECT_TRUE(e) << path;
    // These failures come from the transfer itself, so their text must not carry the prefix used
    // for reply and HTTP status errors.
    EXPECT_EQ(e.text().find("服务器响应"), std::string::npos) << path << ": " << e.text();
  }
}

// The silent peer accepts the connection but never answers. The 1000 ms limit must surface as the
// fixed timeout message.
TEST_F(RequestTest, ServerThatNeverAnswersTimesOut) {
  RawPeer silent;
  api.timeoutMs = 1000;
  json out;
  Error e = api.getJSONWithBase(silent.url(), "/api/v1/guest/comm/config", "", {}, out);
  EXPECT_EQ(e.text(), "请求超时，请检查网络后重试");
  // Exactly one request arrives: a timeout is not retried.
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST_F(RequestTest, RefusedConnectionKeepsLibraryText) {
  std::string url = "http://127.0.0.1:" + std::to_string(testing::freePort());
  json out;
  // The connection is refused, and the error must not echo the query, which here carries a token.
  Error e = api.getJSONWithBase(url, "/x?token=secret", "", {}, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().find("secret"), std::string::npos) << "the query is not shown: " << e.text();
}

TEST_F(RequestTest, SelfSignedPanelIsRefused) {
  // The demo panel's TLS certificate is not trusted by the client, so both a request and the
  // health check must fail.
  DemoPanel panel({"--tls"});
  ASSERT_TRUE(panel.base().starts_with("https://127.0.0.1:"));
  json out;
  Error e = api.getJSONWithBase(panel.base(), "/api/v1/guest/comm/config", "", {}, out);
  ASSERT_TRUE(e);
  EXPECT_NE(toLower(e.text()).find("certificate"), std::string::npos) << e.text();
  EXPECT_FALSE(api.healthy(panel.base()));
}

// What the fake proxy answers to every request it forwards.
std::string proxyReply() {
  std::string body = R"({"status":"success","data":{}})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(RequestTest, ProxyFromEnvironmentForOtherHosts) {
  // Only the proxy knows "panel.example": the request must go through it.
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    RawPeer proxy(proxyReply());
    ScopedEnv set(variable, proxy.url());
    json out;
    Error e = api.getJSONWithBase("http://panel.example", "/api/v1/guest/comm/config", "", {}, out);
    EXPECT_FALSE(e) << variable << ": " << e.text();
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u) << variable;
    EXPECT_TRUE(requests[0].starts_with("GET http://panel.example/api/v1/guest/comm/config HTTP/1.1\r\n"))
        << requests[0];
  }
  // An https address is tunnelled through the https proxy.
  RawPeer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  // For https the client must open a CONNECT tunnel. The proxy's 403 makes the call fail, but the
  // CONNECT line is still recorded.
  ScopedEnv set("https_proxy", proxy.url());
  json out;
  EXPECT_TRUE(api.getJSONWithBase("https://panel.example", "/x", "", {}, out));
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("CONNECT panel.example:443 HTTP/1.1\r\n")) << requests[0];
}

// With REQUEST_METHOD set, upper-case HTTP_PROXY is ignored. The .invalid host is then tried
// directly and fails, and the proxy sees nothing.
TEST_F(RequestTest, UpperCaseHTTPProxyIsIgnoredInACGIProgram) {
  // A CGI server puts a client's "Proxy:" field into HTTP_PROXY.
  RawPeer proxy(proxyReply());
  ScopedEnv set("HTTP_PROXY", proxy.url());
  ScopedEnv cgi("REQUEST_METHOD", "GET");
  api.timeoutMs = 2000;
  json out;
  EXPECT_TRUE(api.getJSONWithBase("http://panel.invalid", "/x", "", {}, out));
  EXPECT_TRUE(proxy.requests().empty());
}

// Redirects between two loopback servers (different ports: different
// origins). Each case names what the first server answers and whether the
// second must see the request.
TEST_F(RequestTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  // The other server counts hits and keeps the last body. The first server answers /same itself
  // and redirects everything else by its code and to parameters.
  LoopbackHttp other;
  std::atomic<int> otherHits{0};
  std::string otherBody;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    ++otherHits;
    otherBody = req.body;
    res.set_content(R"({"status":"success","data":{"token":"t"}})", "application/json");
  };
  other.server.Get(".*", record);
  other.server.Post(".*", record);
  other.start();
  LoopbackHttp first;
  auto redirect = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/same") {
      record(req, res);
      return;
    }
    int code = std::stoi(req.get_param_value("code"));
    std::string target = req.get_param_value("to") == "same" ? "/same" : other.url() + "/next";
    res.set_redirect(target, code);
  };
  first.server.Get(".*", redirect);
  first.server.Post(".*", redirect);
  first.start();

  struct Case {
    const char* name;
    // A login POST or a non-empty token counts as a credential. With one, a redirect to another
    // origin is not followed and its 3xx status becomes the error. Same-origin redirects and
    // credential-free GETs are followed.
    bool post;           // login's POST with a password, else a GET
    std::string token;   // sent as Authorization when not empty
    int code;
    const char* to;      // "same" origin or the "other" server
    bool followed;
  } cases[] = {
      {"login 307 elsewhere", true, "", 307, "other", false},
      {"login 308 elsewhere", true, "", 308, "other", false},
      {"login 302 elsewhere", true, "", 302, "other", false},
      {"login 307 same origin", true, "", 307, "same", true},
      {"token 302 elsewhere", false, "Bearer t", 302, "other", false},
      {"token 301 same origin", false, "Bearer t", 301, "same", true},
      {"plain 302 elsewhere", false, "", 302, "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are reset per case; the /same handler also increments otherHits.
    otherHits = 0;
    otherBody.clear();
    // postJSON builds its URL from the configured base, so the base is set before each case.
    cfg.APIBaseURL = first.url();
    std::string path = std::string("/start?code=") + std::to_string(c.code) + "&to=" + c.to;
    json out;
    Error e = c.post ? api.postJSON(path, std::nullopt, json{{"email", "e"}, {"password", "p"}}, out)
                     : api.getJSONWithBase(first.url(), path, c.token, {}, out);
    if (c.followed) {
      EXPECT_FALSE(e) << e.text();
      // A followed 307 must resend the POST body unchanged.
      if (c.post && c.code == 307) {
        EXPECT_EQ(otherBody, R"({"email":"e","password":"p"})");
      }
    } else {
      EXPECT_EQ(e.text(), "服务器响应异常: HTTP " + std::to_string(c.code));
    }
    // Hits are compared only for other-origin cases, because same-origin cases also pass through
    // record.
    if (std::string(c.to) == "other") {
      EXPECT_EQ(otherHits, c.followed ? 1 : 0);
    }
  }
}

// Without a secret, only an https-to-http downgrade is refused. With one, scheme, host and port
// must match. Hosts and schemes compare case-insensitively, an explicit default port equals an
// absent one, and userinfo and query are ignored.
TEST(RedirectPolicyTest, JudgesSchemeAndOrigin) {
  struct Case {
    const char* from;
    const char* to;
    bool secret;
    bool allowed;
  } cases[] = {
      {"https://a.example/x", "http://a.example/y", false, false},
      {"https://a.example/x", "http://a.example/y", true, false},
      {"http://a.example/x", "https://a.example/y", false, true},
      {"http://a.example/x", "https://a.example/y", true, false},  // another scheme
      {"https://a.example/x", "https://b.example/y", false, true},
      {"https://a.example/x", "https://b.example/y", true, false},
      {"https://a.example/x", "https://a.example:8443/y", true, false},
      {"https://A.Example/x", "https://a.example:443/y", true, true},
      {"http://a.example/x", "http://u:p@a.example:80/y", true, true},
      {"http://[::1]:8080/x", "http://[::1]:8080/y", true, true},
      {"http://[::1]:8080/x", "http://[::1]:8081/y", true, false},
      {"HTTPS://a.example/x", "https://a.example/y?z", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirectAllowed(c.from, c.to, c.secret), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST_F(RequestTest, ControlCharactersInHeaderValuesAreNeverSent) {
  RawPeer peer(proxyReply());
  // The length constructor keeps the embedded NUL that a plain literal would cut off.
  for (const std::string& token : {std::string("Bearer a\r\nX-Injected: 1"), std::string("Bearer a\n"),
                                   std::string("Bearer \x1b[2J"), std::string("Bearer a\0b", 9)}) {
    json out;
    Error e = api.getJSONWithBase(peer.url(), "/x", token, {}, out);
    // Each token must be refused before any connection, and quote makes it printable in the
    // failure output.
    EXPECT_EQ(e.text(), "请求头 \"Authorization\" 含有控制字符，已拒绝发送") << quote(token);
  }
  EXPECT_TRUE(peer.requests().empty());
}

// A declared length one byte past kMaxJSONBody and a chunked stream that passes it must both
// abort. A body of exactly the limit, padded with whitespace that JSON allows, succeeds.
TEST_F(RequestTest, RepliesPastTheirLimitFail) {
  LoopbackHttp http;
  // A declared length and a chunked stream, each just past the limit.
  http.server.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kMaxJSONBody + 1, ' '), "application/json");
  });
  http.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                       // With the 8 MiB limit in the error text, 128 pieces of 64
                                       // KiB reach it exactly. A 129th exceeds it, and only then
                                       // does the stream end.
                                       if (sent > kMaxJSONBody) {
                                         sink.done();
                                         return true;
                                       }
                                       std::string piece(64 * 1024, ' ');
                                       sent += piece.size();
                                       // A false return from write ends the stream once the client
                                       // stops reading.
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
  http.server.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    std::string body = R"({"status":"success","data":{}})";
    res.set_content(body + std::string(kMaxJSONBody - body.size(), ' '), "application/json");
  });
  http.start();
  for (const char* path : {"/declared", "/chunked"}) {
    json out;
    Error e = api.getJSONWithBase(http.url(), path, "", {}, out);
    // The error names the method and full URL before the size message.
    EXPECT_EQ(e.text(), "GET \"" + http.url() + path + "\": 服务器响应内容超过 8 MiB 上限，已中止")
        << path;
  }
  json out;
  EXPECT_FALSE(api.getJSONWithBase(http.url(), "/exact", "", {}, out)) << "the limit itself is allowed";
}

// Even with http_proxy and ALL_PROXY set, and no_proxy naming another host, the server's own URL
// and a localhost URL go direct. "direct":true can only come from the panel.
TEST_F(RequestTest, LoopbackHostsBypassTheProxy) {
  RawPeer proxy(proxyReply());
  ScopedEnv http("http_proxy", proxy.url());
  ScopedEnv all("ALL_PROXY", proxy.url());
  ScopedEnv none("no_proxy", "other.example");
  LoopbackHttp panel;
  panel.server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"success","data":{"direct":true}})", "application/json");
  });
  panel.start();
  for (const std::string& base : {panel.url(), "http://localhost:" + std::to_string(panel.port())}) {
    json out;
    Error e = api.getJSONWithBase(base, "/ok", "", {}, out);
    EXPECT_FALSE(e) << base << ": " << e.text();
    EXPECT_EQ(out["data"]["direct"], true) << base;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace tarvelnost
