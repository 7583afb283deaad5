// `connections` and `traffic` against the stand-in core: its real
// connections (SOCKS5 tunnels through its mixed port to a listener that
// never answers) and its /traffic stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/commands.h"
#include "app/output.h"
#include "config/paths.h"
#include "control/connections.h"
#include "tests/support/fake_system.h"
#include "tests/support/peers.h"
#include "tests/support/standin_process.h"
#include "tests/support/testing.h"
#include "util/system.h"

namespace tarvelnost::testing {
namespace {

using nlohmann::json;


// A SOCKS5 tunnel through the mixed port to `host` (an IPv4 address or a
// name) and `port`, open while the object lives.
class Tunnel {
 public:
  // Builds the SOCKS5 exchange by hand. It sends a greeting that offers only the no-authentication
  // method, then a CONNECT request. The address is type 1 (four IPv4 bytes) when host parses as
  // dotted IPv4, otherwise type 3 (a length byte, then the name), followed by the port. Any failed
  // step returns early with ok_ still false.
  Tunnel(int mixedPort, const std::string& host, int port) {
    fd_ = connectLoopback(mixedPort, 10);
    if (fd_ < 0) return;
    std::string hello("\x05\x01\x00", 3);
    if (!exchange(hello, 2)) return;
    std::string req("\x05\x01\x00", 3);
    in_addr ip{};
    if (::inet_pton(AF_INET, host.c_str(), &ip) == 1) {
      req.push_back('\x01');
      req.append(reinterpret_cast<const char*>(&ip), 4);
    } else {
      req.push_back('\x03');
      req.push_back(static_cast<char>(host.size()));
      req += host;
    }
    // The port goes high byte first: for port 40000 (0x9C40) this pushes 0x9C, then 0x40.
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xFF));
    std::string reply;
    // Ten reply bytes are read, the size of a reply that carries an IPv4 bound address; the tunnel
    // counts as open only when the reply's status byte is zero.
    ok_ = exchange(req, 10, &reply) && reply[1] == 0;
  }
  ~Tunnel() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  // Sends all of out in one call (MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE). It then
  // reads until exactly want bytes have arrived, never asking recv for more than is still missing.
  // A short send, an error or end of stream returns false.
  bool exchange(const std::string& out, size_t want, std::string* in = nullptr) {
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return false;
    std::string got;
    char buf[16];
    while (got.size() < want) {
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - got.size()), 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    if (in) *in = got;
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

class CoreActivityTest : public ::testing::Test {
 protected:
  // Starts a core through StandinProcess with a mixed port, in its own "core" directory. It then
  // writes a record naming that core's controller and mixed port, so every cli run in the fixture
  // talks to it.
  void SetUp() override {
    ::mkdir(dir_.file("core").c_str(), 0700);
    ::mkdir(home().c_str(), 0700);
    StandinProcess::Options options;
    options.mixedPort = true;
    // The sample interval comes from a virtual method so StalledCoreTest can make the core's
    // traffic samples arrive far too slowly.
    options.env["STANDIN_STREAM_INTERVAL_MS"] = streamIntervalMs();
    core_ = std::make_unique<StandinProcess>(dir_.file("core"), kTunnelProfile, options);
    ASSERT_TRUE(core_->ready()) << core_->log();
    writeText(home() + "/config.json",
              json{{"controller", core_->controller()}, {"mixed_port", core_->mixedPort()}}.dump());
  }
  virtual std::string streamIntervalMs() { return "50"; }

  std::string home() const { return dir_.file("data"); }
  RunOptions options() const {
    RunOptions o;
    // std::nullopt leaves a variable undefined for the run (a nullopt HOME yields "$HOME is not
    // defined" in the front tests). The record written in SetUp therefore alone decides where the
    // controller is.
    o.env = {{"TARVELNOST_HOME", home()}, {"TARVELNOST_API", std::nullopt}, {"TARVELNOST_CORE", std::nullopt}};
    return o;
  }
  RunResult cli(const std::vector<std::string>& args) { return runCli(args, options()); }

  // `connections --json`, parsed; waits (bounded) until it lists `count`.
  json listed(size_t count) {
    json list;
    // Polls up to 250 times, 20 ms apart (about five seconds), because the core lists a new
    // connection only after some delay. If the count is never reached, the last list is returned
    // and the caller's size assertion reports it. Output that fails to parse gives a discarded
    // value, which is no array, so polling goes on.
    for (int i = 0; i < 250; ++i) {
      RunResult r = cli({"connections", "--json"});
      EXPECT_EQ(r.status, 0) << r.err;
      list = json::parse(r.out, nullptr, false);
      if (list.is_array() && list.size() == count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return list;
  }

  TempDir dir_;
  std::unique_ptr<StandinProcess> core_;
};

TEST_F(CoreActivityTest, ConnectionsNewestFirstAsTableAndJSON) {
  RunResult none = cli({"connections"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "没有活动连接\n");
  EXPECT_EQ(cli({"connections", "--json"}).out, "[]\n");

  LoopbackListener sink;
  const std::string port = std::to_string(sink.port());
  // The first connection is awaited before the second tunnel opens, which fixes their start order
  // and so the newest-first order checked below.
  Tunnel byAddress(core_->mixedPort(), "127.0.0.1", sink.port());
  ASSERT_TRUE(byAddress.ok());
  ASSERT_EQ(listed(1).size(), 1u);
  Tunnel byName(core_->mixedPort(), "localhost", sink.port());
  ASSERT_TRUE(byName.ok());

  json list = listed(2);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // Newest first; no host name: the address the core reached.
  EXPECT_EQ(list[0]["host"], "localhost:" + port);
  // The JSON chain lists b first; the table below joins the same two entries as "b < 节点选择".
  EXPECT_EQ(list[0]["chains"], json({"b", "节点选择"}));
  EXPECT_EQ(list[0]["rule"], "Match");
  EXPECT_EQ(list[1]["host"], "127.0.0.1:" + port);
  EXPECT_EQ(list[1]["chains"], json({"DIRECT"}));
  EXPECT_EQ(list[1]["rule"], "IPCIDR");
  EXPECT_EQ(list[1]["rule_payload"], "127.0.0.0/8");
  for (const json& c : list) {
    // Each entry has exactly nine fields. The sink never answers, so no bytes pass and upload and
    // download stay 0.
    EXPECT_EQ(c.size(), 9u) << c.dump();
    EXPECT_EQ(c["network"], "tcp");
    EXPECT_EQ(c["upload"], 0);
    EXPECT_EQ(c["download"], 0);
    EXPECT_TRUE(parseRFC3339(c["start"].get<std::string>())) << c["start"];
    EXPECT_FALSE(c["id"].get<std::string>().empty());
  }

  RunResult table = cli({"connections"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  // The columns line up under the header (the Chinese header words take
  // two columns each).
  const std::string expected =
      "目标             网络  代理链        规则                上传     下载     时长\n"
      "localhost:" + port + "  tcp   b < 节点选择  Match               0.0 KiB  0.0 KiB  Xs\n"
      "127.0.0.1:" + port + "  tcp   DIRECT        IPCIDR,127.0.0.0/8  0.0 KiB  0.0 KiB  Xs\n";
  // The ages ("0s", "1s") as X.
  std::string shown = table.out;
  // Masks only the digit right before each "s\n", the end of each row's age, so ages of 0 to 9
  // seconds all compare equal to the expected "Xs".
  for (size_t at = shown.find("s\n"); at != std::string::npos; at = shown.find("s\n", at + 2)) {
    if (at > 0 && shown[at - 1] >= '0' && shown[at - 1] <= '9') shown[at - 1] = 'X';
  }
  EXPECT_EQ(shown, expected);
}

TEST_F(CoreActivityTest, CloseOneOrAll) {
  LoopbackListener sink;
  Tunnel first(core_->mixedPort(), "127.0.0.1", sink.port());
  Tunnel second(core_->mixedPort(), "127.0.0.1", sink.port());
  Tunnel third(core_->mixedPort(), "127.0.0.1", sink.port());
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  json list = listed(3);
  ASSERT_EQ(list.size(), 3u);
  // The newest connection's id is closed; afterwards both remaining ids must differ from it.
  const std::string id = list[0]["id"];

  RunResult one = cli({"connections", "close", id});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "已关闭连接: " + id + "\n");
  list = listed(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0]["id"], id);
  EXPECT_NE(list[1]["id"], id);

  // The core does not tell an unknown id from a known one.
  RunResult unknown = cli({"connections", "close", "no-such-id"});
  // Closing an unknown id still exits 0 with the same message and leaves both connections open.
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(unknown.out, "已关闭连接: no-such-id\n");
  EXPECT_EQ(listed(2).size(), 2u);

  // --all empties the list; listed(0) polls until the core reports no connections.
  RunResult all = cli({"connections", "close", "--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "已关闭全部连接\n");
  EXPECT_EQ(listed(0).size(), 0u);
}

TEST_F(CoreActivityTest, ConnectionsUsageAndNoCore) {
  const std::string usage = "用法: tarvelnost-cli connections [--json] | connections close <ID>|--all";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"connections", "close"}, usage},
      {{"connections", "close", "a", "b"}, usage},
      {{"connections", "close", "--all", "a"}, usage},
      {{"connections", "close", ""}, usage},
      {{"connections", "bogus"}, usage},
      {{"connections", "--bogus"}, "flag provided but not defined: -bogus"},
  };
  // close needs exactly one non-empty id, or --all alone. Unknown flags get the flag parser's own
  // message.
  for (const Case& c : cases) {
    RunResult r = cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误: " + c.message + "\n");
  }
  // With the core stopped, listing, closing and traffic all fail with the same message about the
  // controller being unavailable.
  core_->stop();
  for (auto args : {std::vector<std::string>{"connections"}, {"connections", "close", "--all"}, {"traffic"}}) {
    RunResult r = cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "错误: 核心控制接口不可用，请先执行 tarvelnost-cli start\n");
  }
}

TEST_F(CoreActivityTest, TrafficLinesAndJSONWhenNotATerminal) {
  // Standard output is a pipe here, so each sample becomes its own line: -n 3 gives three lines,
  // and -n=2 is accepted like -n 2.
  RunResult lines = cli({"traffic", "-n", "3"});
  EXPECT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.err, "");
  const std::string line = "上传: 0.0 KiB/s  下载: 0.0 KiB/s\n";
  EXPECT_EQ(lines.out, line + line + line);

  RunResult json = cli({"traffic", "--json", "-n=2"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"up\":0,\"down\":0}\n{\"up\":0,\"down\":0}\n");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"traffic", "-n", "0"}, "采样次数须为正整数: \"0\""},
      {{"traffic", "-n", "-2"}, "采样次数须为正整数: \"-2\""},
      {{"traffic", "-n", "abc"}, "采样次数须为正整数: \"abc\""},
      {{"traffic", "-n"}, "flag needs an argument: -n"},
      {{"traffic", "now"}, "用法: tarvelnost-cli traffic [-n 次数] [--json]"},
  };
  // Zero, negative and non-numeric counts are rejected with the value quoted, and a stray word
  // gives the usage line.
  for (const Case& c : cases) {
    RunResult r = cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "错误: " + c.message + "\n");
  }
}

// Ctrl-C ends the stream with status 0.
TEST_F(CoreActivityTest, TrafficEndsCleanlyOnInterrupt) {
  RunOptions o = options();
  // timeout sends SIGINT after one second, and --preserve-status passes on the program's own exit
  // status. Status 0 thus shows the interrupt ended the stream without error, and with 50 ms
  // samples at least one line was printed first.
  RunResult r = runProgram({"/usr/bin/timeout", "--preserve-status", "-s", "INT", "1",
                            builtPath("tarvelnost-cli"), "traffic"},
                           o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("上传: 0.0 KiB/s  下载: 0.0 KiB/s\n"), std::string::npos);
}

// On a terminal one line is redrawn in place and ended at the end.
class TerminalSystem : public RealSystem {
 public:
  // Reports only standard output (fd 1) as a terminal; every other call stays RealSystem's.
  bool isTerminal(int fd) override { return fd == 1; }
};

TEST_F(CoreActivityTest, TrafficRedrawsOneLineOnATerminal) {
  // trafficCommand runs in process under a ScopedSystem, so its terminal check goes through
  // TerminalSystem, which a child process would not see.
  TerminalSystem seam;
  ScopedSystem scoped(seam);
  config cfg;
  cfg.Controller = core_->controller();
  paths p;
  commandContext ctx(cfg, p);
  ::testing::internal::CaptureStdout();
  Error err = trafficCommand(ctx, {"-n", "2"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  const std::string line = "上传: 0.0 KiB/s  下载: 0.0 KiB/s";
  // With -n 2 the line is drawn three times, each after a carriage return and ESC[K (erase to end
  // of line), and a single newline ends the output.
  EXPECT_EQ(out, "\r\033[K" + line + "\r\033[K" + line + "\r\033[K" + line + "\n");

  // --json stays one object per line on a terminal too.
  ::testing::internal::CaptureStdout();
  err = trafficCommand(ctx, {"-n", "1", "--json"});
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out, "{\"up\":0,\"down\":0}\n");
}

// A core whose stream stops sending: an error after the stall limit.
class StalledCoreTest : public CoreActivityTest {
 protected:
  // 60000 ms between samples means none arrives within kTrafficStallMs.
  std::string streamIntervalMs() override { return "60000"; }
};

TEST_F(StalledCoreTest, TrafficFailsAfterFiveSecondsWithoutASample) {
  const auto begun = std::chrono::steady_clock::now();
  RunResult r = cli({"traffic"});
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误: 核心 5 秒内没有发来流量数据\n");
  // The elapsed time shows the command waited out the full stall limit rather than failing early.
  EXPECT_GE(took, std::chrono::milliseconds(kTrafficStallMs));
}

// What a hostile controller names reaches the terminal with its control
// characters replaced (U+FFFD), and the columns are measured as shown.
TEST(ConnectionsFromAHostilePeer, ControlCharactersNeverReachTheTerminal) {
  LoopbackHttp peer;
  // Returns two connections: one whose host and chain carry ESC and BEL control characters, and
  // one UDP entry that has only a destination IP and no host.
  peer.server.Get("/connections", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"connections":[
      {"id":"x","metadata":{"network":"tcp","host":"evil\u001b[2J.example","destinationPort":"443"},
       "upload":2048,"download":5242880,"start":"2023-11-14T22:13:10Z",
       "chains":["n\u001b]0;title\u0007ode"],"rule":"Match","rulePayload":""},
      {"id":"y","metadata":{"network":"udp","destinationIP":"10.0.0.1","destinationPort":"53"},
       "upload":0,"download":0,"start":"2023-11-14T22:13:19.5Z","chains":["DIRECT"],"rule":"Match"}]})",
                    "application/json");
  });
  peer.start();
  // FakeSystem's clock fixes the ages. The first connection started ten seconds earlier; the
  // second started half a second earlier, which shows as 1s.
  FakeSystem seam;  // now: 2023-11-14T22:13:20Z
  ScopedSystem scoped(seam);
  config cfg;
  cfg.Controller = "127.0.0.1:" + std::to_string(peer.port());
  commandContext ctx(cfg, paths{});
  ::testing::internal::CaptureStdout();
  Error err = connectionsCommand(ctx, {});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  // The target column is 22 wide: the widest target is 20 characters, with each U+FFFD counted as
  // one column, plus a two-space gap. 2048 bytes show as 2.0 KiB and 5242880 as 5.0 MiB, and the
  // newer UDP row comes first.
  EXPECT_EQ(out,
            "目标                  网络  代理链          规则   上传     下载     时长\n"
            "10.0.0.1:53           udp   DIRECT          Match  0.0 KiB  0.0 KiB  1s\n"
            "evil\uFFFD[2J.example:443  tcp   n\uFFFD]0;title\uFFFDode  Match  2.0 KiB  5.0 MiB  10s\n");

  ::testing::internal::CaptureStdout();
  err = connectionsCommand(ctx, {"--json"});
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("\"host\": \"evil\\u001b[2J.example:443\""), std::string::npos) << out;
}

TEST(HumanBytes, BinaryUnitsWithOneDecimal) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 KiB"},          {512, "0.5 KiB"},           {1536, "1.5 KiB"},
      {1048524, "1023.9 KiB"}, {1048575, "1.0 MiB"},       {3 << 20, "3.0 MiB"},
      {5ull << 30, "5.0 GiB"}, {UINT64_MAX, "16777216.0 TiB"},
  };
  // KiB is the smallest unit shown, and the unit is chosen so the rounded figure stays below 1024.
  // 1048524/1024 = 1023.94 gives 1023.9 KiB, but 1048575/1024 = 1023.999 would round to 1024.0 and
  // shows as 1.0 MiB. TiB is the largest unit, so UINT64_MAX is 16777216.0 TiB.
  for (const Case& c : cases) EXPECT_EQ(humanBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace tarvelnost::testing
