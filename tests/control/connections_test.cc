// The /connections reader, the two DELETEs, and the /traffic live stream
// against in-process controllers that answer as the core does, or worse.
#include "control/connections.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/traffic.h"
#include "tests/support/peers.h"

namespace tarvelnost {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the milliseconds elapsed since t on the monotonic clock, so timing checks are unaffected
// by wall-clock changes.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A controller whose /connections reply the test sets and which records
// what it was asked.
class ConnectionsPeer {
 public:
  // Handlers run on the server's threads, so the recorded DELETE targets are guarded by mu_. Every
  // DELETE is answered with 204, whatever its path.
  ConnectionsPeer() {
    http_.server.Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply, "application/json");
    });
    http_.server.Delete(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      deletes_.push_back(req.target);
      res.status = 204;
    });
    http_.start();
  }
  // The third field is the request timeout in milliseconds, as TrafficPeer::client shows.
  controllerClient client() const { return {"127.0.0.1:" + std::to_string(http_.port()), "", 20000}; }
  std::vector<std::string> deletes() {
    std::lock_guard<std::mutex> lock(mu_);
    return deletes_;
  }
  // The test sets this before each fetch, and the peer serves it verbatim.
  std::string reply;

 private:
  std::mutex mu_;
  std::vector<std::string> deletes_;
  testing::LoopbackHttp http_;  // last: stopped before what its handlers use
};

// The reply mixes one full entry with malformed ones: wrong value types, a non-string chain item,
// missing metadata, null metadata and a bare number. All five entries are kept, and missing or
// unusable fields read as empty.
TEST(Connections, ReadsTheCoresReply) {
  ConnectionsPeer peer;
  peer.reply = R"({"downloadTotal":9,"uploadTotal":9,"connections":[
    {"id":"a1","metadata":{"network":"tcp","type":"HTTPS","sourceIP":"127.0.0.1","sourcePort":"50000",
      "destinationIP":"93.184.216.34","destinationPort":"443","host":"example.com"},
     "upload":1536,"download":3145728,"start":"2026-12-17T14:00:00.5+08:00",
     "chains":["香港 01","节点选择"],"rule":"DOMAIN-SUFFIX","rulePayload":"example.com"},
    {"id":"b2","metadata":{"network":"udp","destinationIP":"1.1.1.1","destinationPort":"53","host":""},
     "upload":-4,"download":"12","start":"soon","chains":["DIRECT",7],"rule":"MATCH","rulePayload":""},
    {"id":"c3","metadata":{"destinationIP":"2001:db8::1","destinationPort":"80"}},
    {"metadata":null},
    5
  ],"memory":1})";
  auto list = fetchConnections(peer.client());
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 5u);
  const connection& a = (*list)[0];
  EXPECT_EQ(a.id, "a1");
  EXPECT_EQ(a.network, "tcp");
  // When a host is present, the destination is host:port.
  EXPECT_EQ(connectionDestination(a), "example.com:443");
  EXPECT_EQ(a.chains, (std::vector<std::string>{"香港 01", "节点选择"}));
  EXPECT_EQ(a.rule, "DOMAIN-SUFFIX");
  EXPECT_EQ(a.rulePayload, "example.com");
  EXPECT_EQ(a.upload, 1536u);
  EXPECT_EQ(a.download, 3145728u);
  EXPECT_EQ(a.start, "2026-12-17T14:00:00.5+08:00");
  // No host: the address the core reached, an IPv6 one in brackets.
  const connection& b = (*list)[1];
  EXPECT_EQ(connectionDestination(b), "1.1.1.1:53");
  EXPECT_EQ(b.network, "udp");
  // Values of the wrong type read as nothing, not as a failure.
  EXPECT_EQ(b.upload, 0u);
  EXPECT_EQ(b.download, 0u);
  // The numeric 7 in chains is dropped, leaving only the string item.
  EXPECT_EQ(b.chains, std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(connectionDestination((*list)[2]), "[2001:db8::1]:80");
  // Entries with null metadata, or that are not objects at all, still appear, with an empty id.
  EXPECT_EQ((*list)[3].id, "");
  EXPECT_EQ((*list)[4].id, "");
}

// A null, empty or absent list, and a reply of only blanks, all read as no connections. A wrong
// shape is an error prefixed with the endpoint, while the nesting-limit error carries no such
// prefix.
TEST(Connections, EmptyAndBrokenReplies) {
  struct Case {
    std::string reply;
    std::string error;  // empty: an empty list
  } cases[] = {
      {R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":1})", ""},
      {R"({"connections":[]})", ""},
      {R"({"memory":1})", ""},
      {"  \n", ""},
      {R"({"connections":5})", "decode /connections: \"connections\" is not a list"},
      {"[1,2]", "decode /connections: not an object"},
      {"{\"connections\":[", "decode /connections: not JSON"},
      {std::string(200, '[') + std::string(200, ']'), "JSON 嵌套超过 128 层"},
  };
  // One peer serves every case; only its reply changes between fetches.
  ConnectionsPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    peer.reply = c.reply;
    auto list = fetchConnections(peer.client());
    if (c.error.empty()) {
      ASSERT_TRUE(list.ok()) << list.error().text();
      EXPECT_TRUE(list->empty());
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().text(), c.error);
    }
  }
  // Nothing on the address: the usual controller error.
  auto none = fetchConnections({"127.0.0.1:" + std::to_string(testing::freePort()), "", 2000});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(ErrorKind::controllerUnavailable));
}

// Ids are percent-encoded so that '/', ' ', '%', '?' and '#' cannot split the path or start a
// query. '.' is left as it is, but "../" cannot climb because its slash is encoded. Each call
// returns a falsy Error on success.
TEST(Connections, CloseSendsDeleteWithTheIdAsOnePathSegment) {
  ConnectionsPeer peer;
  EXPECT_FALSE(closeConnection(peer.client(), "5f3c-uuid"));
  EXPECT_FALSE(closeConnection(peer.client(), "../a b/%?#"));
  EXPECT_FALSE(closeAllConnections(peer.client()));
  EXPECT_EQ(peer.deletes(), (std::vector<std::string>{"/connections/5f3c-uuid",
                                                      "/connections/..%2Fa%20b%2F%25%3F%23",
                                                      "/connections"}));
}

// Times parse to nanoseconds since the epoch, or to nullopt. Three cases name the same instant as
// 14:44:49Z, 22:44:49+08:00 and 09:44:49-05:00, so the offset is subtracted to reach UTC, and up
// to nine fraction digits count. Lower-case T and Z are accepted. A space separator, a missing
// zone, an empty fraction, month 13, an offset without a colon, or trailing text each give
// nullopt.
TEST(Connections, RFC3339Times) {
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-17T14:44:49Z", 1797518689LL * 1'000'000'000},
      {"2026-12-17T22:44:49.25+08:00", 1797518689LL * 1'000'000'000 + 250'000'000},
      {"2026-12-17T09:44:49.000000001-05:00", 1797518689LL * 1'000'000'000 + 1},
      {"2024-02-29t12:00:00z", 1709208000LL * 1'000'000'000},
      {"2026-12-17 14:44:49Z", std::nullopt},
      {"2026-12-17T14:44:49", std::nullopt},
      {"2026-12-17T14:44:49.Z", std::nullopt},
      {"2026-13-17T14:44:49Z", std::nullopt},
      {"2026-12-17T14:44:49+0800", std::nullopt},
      {"2026-12-17T14:44:49Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.nanos) << c.text;
}

// A /traffic that writes `lines` (then, when `endless`, "{"up":1,"down":2}"
// every `everyMs`) until the client leaves or the peer is destroyed.
class TrafficPeer {
 public:
  // Each provider call writes one scripted line as one chunk, so a sample can be split across
  // chunks.
  struct Options {
    std::vector<std::string> lines{};
    bool endless = true;
    int everyMs = 20;
    int status = 200;
  };
  explicit TrafficPeer(Options o) : options_(std::move(o)) {
    http_.server.Get("/traffic", [this](const httplib::Request&, httplib::Response& res) {
      res.status = options_.status;
      // The content provider is called again for every chunk, so the count of lines sent lives in
      // a counter owned by this response rather than by the peer.
      auto sent = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("application/json", [this, sent](size_t, httplib::DataSink& sink) {
        if (*sent < options_.lines.size()) {
          const std::string& line = options_.lines[(*sent)++];
          return sink.write(line.data(), line.size());
        }
        // Returning false ends the reply only once the destructor has set stop_.
        if (!options_.endless) {
          // Holds the reply open without a byte until the peer goes.
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.everyMs));
        const std::string line = "{\"up\":1,\"down\":2}\n";
        // stop_ is checked after the sleep, so a destroyed peer stops writing within one interval.
        return !stop_ && sink.write(line.data(), line.size());
      });
    });
    http_.start();
  }
  // The destructor body runs before any member is destroyed, so stop_ is set before http_ stops
  // and waits for its handlers. Providers waiting on stop_ can then return.
  ~TrafficPeer() { stop_ = true; }
  controllerClient client(int timeoutMs = 20000) const {
    return {"127.0.0.1:" + std::to_string(http_.port()), "", timeoutMs};
  }

 private:
  Options options_;
  std::atomic<bool> stop_{false};
  testing::LoopbackHttp http_;  // last: stopped first
};

TEST(Traffic, SamplesArriveAsTheyComeAndOutlastTheRequestLimit) {
  // A sample split over pieces, blank lines, and one more sample per line.
  TrafficPeer peer({.lines = {"{\"up\":10,", "\"down\":20}\n\n{\"up\":0,\"down\":18446744073709551615}\n"}});
  std::vector<std::pair<uint64_t, uint64_t>> got;
  const auto begun = Clock::now();
  // A 200 ms request limit does not end a stream read for longer.
  Error err = streamTraffic(
      peer.client(200), 2000,
      [&](const trafficSample& s) {
        got.emplace_back(s.up, s.down);
        // Returning false after the twentieth sample ends the stream without an error.
        return got.size() < 20;
      },
      nullptr);
  ASSERT_FALSE(err) << err.text();
  // The 20 samples are 2 from the scripted lines plus 18 periodic ones at 20 ms each, which takes
  // at least 360 ms. Passing 300 ms therefore shows the 200 ms request limit did not cut the
  // stream.
  EXPECT_GE(msSince(begun), 300);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0], std::make_pair(uint64_t{10}, uint64_t{20}));
  EXPECT_EQ(got[1], std::make_pair(uint64_t{0}, UINT64_MAX));
  EXPECT_EQ(got[2], std::make_pair(uint64_t{1}, uint64_t{2}));
}

// The second argument of streamTraffic is the idle limit. After the one scripted sample the peer
// goes quiet, so the wait for the next piece ends in a timeout whose text names 300 ms.
TEST(Traffic, SilenceIsATimeoutAndStoppingEndsAtOnce) {
  TrafficPeer silent({.lines = {"{\"up\":1,\"down\":1}\n"}, .endless = false});
  int samples = 0;
  auto begun = Clock::now();
  Error err = streamTraffic(silent.client(), 300, [&](const trafficSample&) { return ++samples, true; }, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(ErrorKind::timeout)) << err.text();
  EXPECT_NE(err.text().find("within 300 ms"), std::string::npos) << err.text();
  EXPECT_EQ(samples, 1);
  EXPECT_LT(msSince(begun), 5000);

  // No header at all: the same.
  testing::RawPeer mute;
  err = streamTraffic({"127.0.0.1:" + std::to_string(mute.port()), "", 20000}, 300,
                      [](const trafficSample&) { return true; }, nullptr);
  EXPECT_TRUE(err.is(ErrorKind::timeout)) << err.text();

  // The caller's stop ends the wait long before the idle limit, for the
  // header as for the next piece.
  begun = Clock::now();
  // The stop callback turns true after 200 ms. A stop counts as a clean end, not an error, even
  // while the 20000 ms idle limit is still far off.
  err = streamTraffic({"127.0.0.1:" + std::to_string(mute.port()), "", 20000}, 20000,
                      [](const trafficSample&) { return true; }, [&] { return msSince(begun) > 200; });
  EXPECT_FALSE(err) << err.text();
  EXPECT_LT(msSince(begun), 5000);
  begun = Clock::now();
  err = streamTraffic(silent.client(), 20000, [](const trafficSample&) { return true; },
                      [&] { return msSince(begun) > 200; });
  EXPECT_FALSE(err) << err.text();
  EXPECT_LT(msSince(begun), 5000);
}

// Each bad line ends the stream with an error quoting the line, without its newline and cut to 80
// characters. The bad lines are a missing down, negative or fractional counts, a non-object and
// deep nesting. A line with no newline that grows past kMaxTrafficLine is rejected at the limit
// instead of being buffered further.
TEST(Traffic, WhatIsNoSample) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"{\"up\":1}\n", "traffic: invalid sample \"{\\\"up\\\":1}\""},
      {"{\"up\":-1,\"down\":2}\n", "traffic: invalid sample \"{\\\"up\\\":-1,\\\"down\\\":2}\""},
      {"{\"up\":1.5,\"down\":2}\n", "traffic: invalid sample \"{\\\"up\\\":1.5,\\\"down\\\":2}\""},
      {"[1,2]\n", "traffic: invalid sample \"[1,2]\""},
      {std::string(300, '[') + "\n", "traffic: invalid sample \"" + std::string(80, '[') + "\""},
      // A line that never ends is not kept past its limit.
      {std::string(kMaxTrafficLine + 10, ' '), "traffic: invalid sample \"" + std::string(80, ' ') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    TrafficPeer peer({.lines = {c.line}, .endless = false});
    Error err = streamTraffic(peer.client(), 2000, [](const trafficSample&) { return true; }, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
  // A status outside 200..299 is judged by its header.
  TrafficPeer refused({.endless = false, .status = 401});
  Error err = streamTraffic(refused.client(), 2000, [](const trafficSample&) { return true; }, nullptr);
  EXPECT_TRUE(err.is(ErrorKind::controllerStatus, 401)) << err.text();
}

}  // namespace
}  // namespace tarvelnost
