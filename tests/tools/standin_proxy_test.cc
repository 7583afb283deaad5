// The stand-in core's mixed port proxies for real: curl through it as an
// HTTP proxy and as a SOCKS5 proxy to a loopback server, the connections
// it lists and closes, and the traffic it reports on /traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/testing.h"
#include "tests/support/standin_process.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::StandinProcess;
using testing::TempDir;

constexpr size_t kLargeSize = 8 * 1024 * 1024;
constexpr int kStreamIntervalMs = 100;

std::string largeBody() {
  std::string body(kLargeSize, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return body;
}

// A loopback web server: /small, /large (8 MiB) and /endless (streams until
// the client goes away).
class Origin {
 public:
  explicit Origin(const std::string& host = "127.0.0.1") {
    server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello through the proxy", "text/plain");
    });
    server_.Get("/large", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(large_, "application/octet-stream");
    });
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        std::string chunk(16 * 1024, 'x');
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // A worker for every connection the tests hold open at once.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    port_ = server_.bind_to_any_port(host);
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Origin() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  const std::string& large() const { return large_; }

 private:
  std::string large_ = largeBody();
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
};


// A raw client socket with a generous receive limit, so that a fault shows
// as a failed read instead of a hung test.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = testing::connectLoopback(port, 20);
    connected_ = fd_ >= 0;
  }
  ~Socket() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
  // The port this end of the connection has.
  int localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // Reads until what came ends with `suffix` or the stream ended.
  std::string readUntil(const std::string& suffix) {
    std::string out;
    char c;
    while (!out.ends_with(suffix) && ::recv(fd_, &c, 1, 0) == 1) out.push_back(c);
    return out;
  }
  // Reads until `n` bytes came or the stream ended.
  std::string read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Whether the peer ended the stream (a read gives 0 or an error other
  // than the receive limit).
  bool ended() {
    char buf[4096];
    for (;;) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got > 0) continue;
      return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class StandinProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinProcess::Options options;
    options.mixedPort = true;
    options.env["STANDIN_STREAM_INTERVAL_MS"] = std::to_string(kStreamIntervalMs);
    core_ = std::make_unique<StandinProcess>(dir_.path(), testing::kTunnelProfile, options);
    ASSERT_TRUE(core_->ready()) << core_->log();
    mixed_ = core_->mixedPort();
    ASSERT_GT(origin_.port(), 0);
  }

  // curl through the mixed port; `proxy` is the scheme ("http",
  // "socks5h", ...). The environment's no_proxy does not apply.
  testing::RunResult curl(const std::string& proxy, const std::vector<std::string>& rest) {
    std::vector<std::string> args = {"/usr/bin/curl", "-sS", "--noproxy", "", "-x",
                                     proxy + "://127.0.0.1:" + std::to_string(mixed_)};
    args.insert(args.end(), rest.begin(), rest.end());
    return testing::runProgram(args);
  }

  std::string url(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(origin_.port()) + path;
  }

  httplib::Client controller() { return httplib::Client("127.0.0.1", core_->port()); }

  json connections() {
    auto res = controller().Get("/connections");
    EXPECT_TRUE(res);
    return res ? json::parse(res->body, nullptr, false) : json();
  }

  // Polls /connections until `count` are listed; false after a generous
  // limit (the proxy notices closed sockets asynchronously).
  bool waitForConnections(size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (connections()["connections"].size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The listed connection of this type whose byte counts reached `upload`
  // and `download`; null after a generous limit (the counts follow the
  // forwarding).
  json connectionWithBytes(const std::string& type, uint64_t upload, uint64_t download) {
    for (int i = 0; i < 500; ++i) {
      json all = connections();
      for (const auto& c : all["connections"]) {
        if (c["metadata"]["type"] == type && c["upload"] == upload && c["download"] == download) return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  // Opens a tunnel to the origin with CONNECT (HTTP) or SOCKS5, by IPv4
  // address or, for SOCKS5, by the name `host`.
  std::unique_ptr<Socket> openTunnel(bool socks, const std::string& host = "127.0.0.1") {
    auto s = std::make_unique<Socket>(mixed_);
    EXPECT_TRUE(s->connected());
    uint16_t port = static_cast<uint16_t>(origin_.port());
    if (socks) {
      EXPECT_TRUE(s->send(std::string("\x05\x01\x00", 3)));
      EXPECT_EQ(s->read(2), std::string("\x05\x00", 2));
      std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
      if (host != "127.0.0.1") req = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host;
      req.push_back(static_cast<char>(port >> 8));
      req.push_back(static_cast<char>(port & 0xFF));
      EXPECT_TRUE(s->send(req));
      std::string reply = s->read(10);
      EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
    } else {
      std::string target = host + ":" + std::to_string(port);
      EXPECT_TRUE(s->send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
      EXPECT_EQ(s->read(39), "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    return s;
  }

  TempDir dir_;
  Origin origin_;
  int mixed_ = 0;
  std::unique_ptr<StandinProcess> core_;
};

TEST_F(StandinProxyTest, CurlThroughBothProtocols) {
  Origin v6("::1");
  struct Case {
    std::string proxy;
    std::vector<std::string> args;
  } cases[] = {
      {"http", {url("127.0.0.1", "/small")}},
      {"http", {"--proxytunnel", url("localhost", "/small")}},  // CONNECT
      {"socks5", {url("127.0.0.1", "/small")}},                 // IPv4 address
      {"socks5h", {url("localhost", "/small")}},                // domain name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.args.back());
    auto r = curl(c.proxy, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello through the proxy");
  }
  if (v6.port() > 0) {
    auto r = curl("socks5", {"http://[::1]:" + std::to_string(v6.port()) + "/small"});  // IPv6 address
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello through the proxy");
  }
  // A large body arrives whole both ways.
  for (const std::string proxy : {"http", "socks5h"}) {
    auto r = curl(proxy, {url("localhost", "/large")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), kLargeSize);
    EXPECT_TRUE(r.out == origin_.large()) << proxy;
  }

  // Each connection is logged with its rule and the group/node that would
  // carry it; a REJECT rule closes the connection.
  auto rejected = curl("http", {"--fail", url("blocked.test", "/small")});
  EXPECT_NE(rejected.status, 0);
  std::string log = core_->log();
  EXPECT_NE(log.find(" --> 127.0.0.1:" + std::to_string(origin_.port()) + " match IPCIDR(127.0.0.0/8) using DIRECT"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" --> localhost:" + std::to_string(origin_.port()) + " match Match using 节点选择[b]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" --> blocked.test:" + std::to_string(origin_.port()) + " match DomainKeyword(blocked) using REJECT"),
            std::string::npos)
      << log;
}

TEST_F(StandinProxyTest, FiftyConcurrentConnections) {
  // curl runs the 50 transfers side by side, each on its own connection.
  std::vector<std::string> args = {"--parallel", "--parallel-immediate", "--parallel-max", "50"};
  for (int i = 0; i < 50; ++i) {
    args.push_back(url("localhost", "/small"));
    args.push_back("-o");
    args.push_back(dir_.file("out" + std::to_string(i)));
  }
  for (const std::string proxy : {"http", "socks5h"}) {
    SCOPED_TRACE(proxy);
    auto r = curl(proxy, args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 50; ++i) {
      std::string body = testing::readText(dir_.file("out" + std::to_string(i)));
      EXPECT_EQ(body, "hello through the proxy") << i;
    }
  }
}

TEST_F(StandinProxyTest, ClientLeavingMidTransferLeavesTheProxyWorking) {
  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks);
    {
      auto s = openTunnel(socks);
      ASSERT_TRUE(s->send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(s->read(64 * 1024).size(), 64u * 1024);
    }  // closed mid-transfer
    EXPECT_TRUE(waitForConnections(0)) << connections().dump();
    auto r = curl(socks ? "socks5h" : "http", {url("localhost", "/small")});
    EXPECT_EQ(r.out, "hello through the proxy") << r.err;
  }
}

TEST_F(StandinProxyTest, ConnectionsAreListedAndClosed) {
  auto http = openTunnel(false);
  auto socks = openTunnel(true);
  auto third = openTunnel(false);
  ASSERT_TRUE(waitForConnections(3));
  json all = connections();
  for (const auto& c : all["connections"]) {
    EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1");
    EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(origin_.port()));
    EXPECT_EQ(c["metadata"]["host"], "");
    EXPECT_EQ(c["chains"], (json{"DIRECT"}));
    EXPECT_EQ(c["rule"], "IPCIDR");
    EXPECT_EQ(c["rulePayload"], "127.0.0.0/8");
    EXPECT_TRUE(c["id"].is_string() && c["start"].is_string() && c["upload"].is_number());
  }
  std::set<std::string> types;
  for (const auto& c : all["connections"]) types.insert(c["metadata"]["type"]);
  EXPECT_EQ(types, (std::set<std::string>{"HTTPS", "Socks5"}));

  // Bytes are counted both ways.
  ASSERT_TRUE(third->send("GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(third->ended());
  third.reset();
  ASSERT_TRUE(waitForConnections(2));
  EXPECT_GT(connections()["downloadTotal"].get<long>(), 0);
  EXPECT_GT(connections()["uploadTotal"].get<long>(), 0);

  // One by id, then all.
  std::string id = connections()["connections"][0]["id"];
  auto one = controller().Delete("/connections/" + id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 204);
  ASSERT_TRUE(waitForConnections(1));
  EXPECT_NE(connections()["connections"][0]["id"], id);
  auto rest = controller().Delete("/connections");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 204);
  EXPECT_TRUE(http->ended());
  EXPECT_TRUE(socks->ended());
  EXPECT_TRUE(waitForConnections(0));
  EXPECT_EQ(controller().Delete("/connections/no-such-id")->status, 204);
}

TEST_F(StandinProxyTest, ConnectionsCarryTheirRouteAndBytes) {
  // None open: the real core's shape, with a null list.
  auto empty = controller().Get("/connections");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body.rfind("{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":", 0), 0u)
      << empty->body;
  EXPECT_GT(json::parse(empty->body)["memory"].get<uint64_t>(), 0u);

  // By name over SOCKS5 (the MATCH rule: the group and its node), by
  // address over CONNECT (the IP-CIDR rule: DIRECT); one request each on
  // a kept-alive connection.
  struct Case {
    bool socks;
    std::string host, type, rule, payload;
    json chains;
  } cases[] = {
      {true, "localhost", "Socks5", "Match", "", json{"b", "节点选择"}},
      {false, "127.0.0.1", "HTTPS", "IPCIDR", "127.0.0.0/8", json{"DIRECT"}},
  };
  const std::string request = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Socket>> open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    open.push_back(openTunnel(c.socks, c.host));
    Socket& s = *open.back();
    ASSERT_TRUE(s.send(request));
    std::string answer = s.readUntil("hello through the proxy");
    ASSERT_TRUE(answer.ends_with("hello through the proxy")) << answer;

    json conn = connectionWithBytes(c.type, request.size(), answer.size());
    ASSERT_FALSE(conn.is_null()) << connections().dump();
    const json& m = conn["metadata"];
    EXPECT_EQ(m["network"], "tcp");
    EXPECT_EQ(m["sourceIP"], "127.0.0.1");
    EXPECT_EQ(m["sourcePort"], std::to_string(s.localPort()));
    EXPECT_EQ(m["destinationIP"], "127.0.0.1");
    EXPECT_EQ(m["destinationPort"], std::to_string(origin_.port()));
    EXPECT_EQ(m["host"], c.host == "localhost" ? "localhost" : "");
    EXPECT_EQ(m["dnsMode"], "normal");
    EXPECT_EQ(m["process"], "");
    EXPECT_EQ(m["processPath"], "");
    EXPECT_EQ(conn["chains"], c.chains);
    EXPECT_EQ(conn["rule"], c.rule);
    EXPECT_EQ(conn["rulePayload"], c.payload);
    EXPECT_TRUE(std::regex_match(conn["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << conn["id"];
    EXPECT_TRUE(std::regex_match(conn["start"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
        << conn["start"];
  }
  json all = connections();
  EXPECT_EQ(all["connections"].size(), 2u);
  EXPECT_GE(all["uploadTotal"].get<uint64_t>(), 2 * request.size());

  // The keys of an item and of its metadata, in the real core's order.
  std::string text = controller().Get("/connections")->body;
  size_t at = 0;
  for (const char* key : {"\"connections\":[{\"id\":", "\"metadata\":{\"network\":", "\"type\":", "\"sourceIP\":",
                          "\"destinationIP\":", "\"sourcePort\":", "\"destinationPort\":", "\"host\":",
                          "\"dnsMode\":", "\"process\":", "\"processPath\":", "\"upload\":", "\"download\":",
                          "\"start\":", "\"chains\":", "\"rule\":", "\"rulePayload\":", "\"memory\":"}) {
    size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " after " << at << " in " << text;
    at = next;
  }
}

// Reads the lines of a controller stream (/traffic, /memory) until `enough`
// says so; the stream is then left by the client. False when the stream
// failed or ended first.
bool readStream(int port, const std::string& path, const std::function<bool(const std::string&)>& enough) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(20, 0);
  std::string pending;
  bool stopped = false;
  int status = 0;
  auto res = cli.Get(
      path.c_str(),
      [&](const httplib::Response& r) {
        status = r.status;
        return true;
      },
      [&](const char* data, size_t len) {
        pending.append(data, len);
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (enough(line)) {
            stopped = true;
            return false;
          }
        }
        return true;
      });
  return status == 200 && stopped;
}

TEST_F(StandinProxyTest, TrafficLinesCountTheForwardedBytes) {
  // The transfer starts once the stream has written its first line, so
  // that the lines after it add up to exactly what the tunnel carried.
  std::atomic<bool> started{false}, transferred{false};
  uint64_t upload = 0, download = 0;
  std::thread transfer([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto s = openTunnel(true);
    std::string request = "GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    s->send(request);
    upload = request.size();
    download = s->read(2 * kLargeSize).size();
    transferred = true;
  });
  const std::regex kLine(R"(\{"up":(\d+),"down":(\d+)\})");
  uint64_t up = 0, down = 0;
  int lines = 0, idleAfter = 0;
  bool malformed = false;
  bool ok = readStream(core_->port(), "/traffic", [&](const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      malformed = true;
      return true;
    }
    ++lines;
    if (!started) {
      started = true;
      return false;
    }
    up += std::stoull(m[1]);
    down += std::stoull(m[2]);
    // Done once two lines after the transfer showed nothing more.
    if (transferred && up == upload && down == download && m[1] == "0" && m[2] == "0") ++idleAfter;
    return idleAfter == 2 || lines > 200;
  });
  transfer.join();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(malformed);
  EXPECT_GT(download, kLargeSize);
  EXPECT_EQ(up, upload);
  EXPECT_EQ(down, download);
  EXPECT_EQ(idleAfter, 2);

  // /memory likewise, a line per interval.
  uint64_t inuse = 0;
  int memoryLines = 0;
  EXPECT_TRUE(readStream(core_->port(), "/memory", [&](const std::string& line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(\{"inuse":(\d+),"oslimit":0\})"))) << line;
    if (m.size() == 2) inuse = std::stoull(m[1]);
    return ++memoryLines == 2;
  }));
  EXPECT_GT(inuse, 0u);
  EXPECT_EQ(controller().Post("/traffic", "", "text/plain")->status, 405);
}

TEST_F(StandinProxyTest, StreamClientsThatLeaveDoNotHurtTheServer) {
  // More clients than the controller has workers, each leaving right after
  // the stream began: a stream that outlived its client would hold a
  // worker for good, and the last requests would never be answered.
  for (int i = 0; i < 300; ++i) {
    Socket s(core_->port());
    ASSERT_TRUE(s.send(std::string("GET ") + (i % 2 ? "/memory" : "/traffic") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head = s.readUntil("\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << ": " << head;
  }
  auto version = controller().Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  int lines = 0;
  EXPECT_TRUE(readStream(core_->port(), "/traffic", [&](const std::string&) { return ++lines == 2; }));

  // A stream still open when the process is told to end does not hold it.
  Socket open(core_->port());
  ASSERT_TRUE(open.send("GET /traffic HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(open.readUntil("}\n").find("{\"up\":"), std::string::npos);
  EXPECT_EQ(core_->stop(), 0) << core_->log();
  EXPECT_TRUE(open.ended());
}

TEST_F(StandinProxyTest, SigtermWithOpenTunnelsEndsWithStatusZero) {
  auto http = openTunnel(false);
  auto socks = openTunnel(true);
  ASSERT_TRUE(http->send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(http->read(1024).size(), 1024u);
  ASSERT_TRUE(waitForConnections(2));
  EXPECT_EQ(core_->stop(), 0) << core_->log();
  EXPECT_TRUE(http->ended());
  EXPECT_TRUE(socks->ended());
}

TEST_F(StandinProxyTest, RequestsThatAreNotProxyRequests) {
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"GET /small HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CONNECT nowhere HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n"},
      {std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},  // only user/password offered
      {std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x00\x05\x07", 4)},  // BIND is not supported
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Socket s(mixed_);
    ASSERT_TRUE(s.send(c.request));
    EXPECT_EQ(s.read(c.reply.size()), c.reply);
  }
}

}  // namespace
}  // namespace tarvelnost
