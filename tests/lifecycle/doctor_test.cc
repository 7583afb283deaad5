// doctor end to end on a temporary data directory with the stand-in core:
// the checks this test controls (files, modes, login, subscription, core,
// controller, ports, log) and the shape of the others, which depend on
// the machine (systemd, gsettings, capabilities).
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/lifecycle/core_fixture.h"
#include "tests/support/peers.h"

namespace tarvelnost::testing {
namespace {

const std::vector<std::string> kChecks = {"数据目录", "配置文件", "登录", "订阅", "核心",
                                          "TUN 权限", "系统工具", "systemd 服务", "桌面代理",
                                          "控制接口", "本地端口", "核心日志"};
// The checks of features the proxy works without, with TUN off and no
// service installed.
const std::vector<std::string> kOptional = {"TUN 权限", "系统工具", "systemd 服务", "桌面代理"};

// Every name in a directory tree with its mode, size and change time.
std::string snapshot(const std::string& dir) {
  std::string out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    struct stat st;
    ::lstat(path.c_str(), &st);
    out += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    if (S_ISDIR(st.st_mode)) out += snapshot(path);
  }
  return out;
}

class DoctorTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    writeConfig({{"email", "user@example.com"}, {"token", "Bearer abc"}});
  }
  // The doctor's lines by check name; asserts one line per check, in order.
  std::map<std::string, std::string> lines(const RunResult& r) {
    std::map<std::string, std::string> byName;
    std::vector<std::string> names;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t end = r.out.find('\n', start);
      std::string line = r.out.substr(start, end - start);
      start = end + 1;
      EXPECT_TRUE(line.rfind("✓ ", 0) == 0 || line.rfind("✗ ", 0) == 0 || line.rfind("○ ", 0) == 0)
          << line;
      std::string rest = line.substr(4);  // the mark is 3 bytes and a space
      std::string name = rest.substr(0, rest.find(": "));
      // Optional checks, and only they, say so after the name; ○ marks one
      // that failed.
      const std::string mark = "（可选）";
      bool optional = name.size() > mark.size() && name.ends_with(mark);
      if (optional) name.resize(name.size() - mark.size());
      bool listed = std::find(kOptional.begin(), kOptional.end(), name) != kOptional.end();
      EXPECT_EQ(optional, listed) << line;
      if (line.rfind("○ ", 0) == 0) {
        EXPECT_TRUE(optional) << line;
      }
      if (line.rfind("✗ ", 0) == 0) {
        EXPECT_FALSE(optional) << line;
      }
      names.push_back(name);
      byName[name] = line;
    }
    EXPECT_EQ(names, kChecks) << r.out;
    return byName;
  }
  static bool passed(const std::string& line) { return line.rfind("✓ ", 0) == 0; }
};

TEST_F(DoctorTest, WithoutCoreReportsTheControllerAndChangesNothing) {
  std::string before = snapshot(home());
  RunResult r = cli({"doctor"});
  auto byName = lines(r);
  for (const char* name : {"数据目录", "配置文件", "登录", "订阅", "核心"}) {
    EXPECT_TRUE(passed(byName[name])) << byName[name];
  }
  EXPECT_NE(byName["登录"].find("user@example.com"), std::string::npos);
  EXPECT_NE(byName["订阅"].find("4 个节点"), std::string::npos) << byName["订阅"];
  EXPECT_NE(byName["核心"].find("dev-standin"), std::string::npos) << byName["核心"];
  EXPECT_EQ(byName["控制接口"].rfind("✗ 控制接口: http://" + controller() + " 无响应", 0), 0u)
      << byName["控制接口"];
  EXPECT_NE(byName["控制接口"].find("，处理: 执行 tarvelnost-cli start"), std::string::npos);
  EXPECT_TRUE(passed(byName["本地端口"])) << byName["本地端口"];
  EXPECT_EQ(byName["核心日志"], "✓ 核心日志: 暂无日志");
  // A failed check: exit status 1 and the count on standard error;
  // optional checks do not count.
  int failed = 0;
  for (const auto& [name, line] : byName) failed += line.rfind("✗ ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: " + std::to_string(failed) + " 项检查未通过\n");
  EXPECT_EQ(snapshot(home()), before) << "doctor writes nothing";
}

// The controller's version is its own text: no escape sequence of it
// reaches the terminal (C0, DEL and C1 controls alike).
TEST_F(DoctorTest, ControllerVersionIsMadeSafe) {
  LoopbackHttp http;
  http.server.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"v1\u001b]0;t\u0007\u001b[2J\u009b3J\u007f"})", "application/json");
  });
  http.start();
  writeConfig({{"email", "user@example.com"},
               {"token", "Bearer abc"},
               {"controller", "127.0.0.1:" + std::to_string(http.port())}});
  RunResult r = cli({"doctor"});
  auto byName = lines(r);
  EXPECT_EQ(byName["控制接口"], "✓ 控制接口: http://127.0.0.1:" + std::to_string(http.port()) +
                                    " 已响应，核心版本 v1\uFFFD]0;t\uFFFD\uFFFD[2J\uFFFD3J\uFFFD");
}

TEST_F(DoctorTest, CarriedCoreIsTriedInATemporaryDirectory) {
  std::string before = snapshot(home());
  RunResult r = cli({"doctor"}, {{"TARVELNOST_CORE", std::nullopt}});
  auto byName = lines(r);
  EXPECT_TRUE(passed(byName["核心"])) << byName["核心"];
  EXPECT_NE(byName["核心"].find("内置核心（尚未解出"), std::string::npos) << byName["核心"];
  EXPECT_EQ(snapshot(home()), before) << "nothing extracted into the data directory";
}

// The core a former `start --core` ran is a record only: doctor checks the
// core the next start would run (here the carried one), not the recorded one.
TEST_F(DoctorTest, ChecksTheCoreStartWouldRunNotTheRecordedOne) {
  writeConfig({{"email", "user@example.com"},
               {"token", "Bearer abc"},
               {"core_path", home() + "/no-such-core"}});
  RunResult r = cli({"doctor"}, {{"TARVELNOST_CORE", std::nullopt}});
  auto byName = lines(r);
  EXPECT_TRUE(passed(byName["核心"])) << byName["核心"];
  EXPECT_NE(byName["核心"].find("内置核心（尚未解出"), std::string::npos) << byName["核心"];
}

TEST_F(DoctorTest, RunningCoreAnswersAndItsPortAccepts) {
  startCore();
  RunResult r = cli({"doctor", "--json"});
  auto list = nlohmann::json::parse(r.out);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), kChecks.size());
  std::map<std::string, nlohmann::json> byName;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    EXPECT_EQ(c.size(), 5u) << c;
    EXPECT_EQ(c["check"], kChecks[i]);
    EXPECT_TRUE(c["ok"].is_boolean());
    EXPECT_EQ(c["optional"], std::find(kOptional.begin(), kOptional.end(), kChecks[i]) != kOptional.end())
        << c;
    EXPECT_TRUE(c["detail"].is_string());
    // A passed check has no fix; a failed one says what to do.
    EXPECT_EQ(c["fix"].is_null(), c["ok"].get<bool>()) << c;
    byName[c["check"]] = c;
  }
  EXPECT_TRUE(byName["控制接口"]["ok"].get<bool>()) << byName["控制接口"];
  EXPECT_TRUE(byName["本地端口"]["ok"].get<bool>()) << byName["本地端口"];
  EXPECT_EQ(byName["本地端口"]["detail"], "混合端口 " + std::to_string(mixedPort_) + " 可连接");
  bool all = true;
  for (const auto& c : list) all = all && (c["ok"].get<bool>() || c["optional"].get<bool>());
  EXPECT_EQ(r.status, all ? 0 : 1) << r.err;
}

// A server without systemd, a desktop session or sudo runs the proxy
// fine: those checks fail as optional ones, and the doctor passes.
TEST_F(DoctorTest, HeadlessServerWithAWorkingProxyPasses) {
  startCore();
  TempDir emptyPath;
  RunResult r = cli({"doctor"}, {{"PATH", emptyPath.path()},
                                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                 {"XDG_RUNTIME_DIR", std::nullopt}});
  auto byName = lines(r);
  for (const char* name : {"systemd 服务", "桌面代理"}) {
    EXPECT_EQ(byName[name].rfind(std::string("○ ") + name + "（可选）: ", 0), 0u) << byName[name];
  }
  for (const auto& [name, line] : byName) EXPECT_NE(line.rfind("✗ ", 0), 0u) << line;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  auto json = nlohmann::json::parse(
      cli({"doctor", "--json"}, {{"PATH", emptyPath.path()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                 {"XDG_RUNTIME_DIR", std::nullopt}})
          .out);
  for (const auto& c : json) {
    if (c["check"] == "桌面代理") {
      EXPECT_EQ(c, nlohmann::json({{"check", "桌面代理"},
                                   {"ok", false},
                                   {"optional", true},
                                   {"detail", "缺少 gsettings"},
                                   {"fix", c["fix"]}}));
    }
  }
}


TEST_F(DoctorTest, FaultsSayWhatToDo) {
  ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home() + "/config.json").c_str(), 0644), 0);
  writeText(home() + "/core.log",
            "time=\"t\" level=info msg=\"start\"\n"
            "time=\"t\" level=error msg=\"first\"\n"
            "time=\"t\" level=fatal msg=\"listen tcp 127.0.0.1:1: bind: address already in use\"\n"
            "time=\"t\" level=info msg=\"later\"\n");
  writeText(home() + "/profile.yaml.enc", "not sealed");
  LoopbackListener held(mixedPort_, 1);
  auto byName = lines(cli({"doctor"}));
  EXPECT_EQ(byName["数据目录"], "✗ 数据目录: " + home() + " 权限为 0755，其他用户可以访问，处理: chmod 700 '" +
                                  home() + "'");
  EXPECT_EQ(byName["配置文件"], "✗ 配置文件: config.json 权限为 0644，应为 0600，处理: chmod 600 '" +
                                  home() + "/config.json'");
  EXPECT_TRUE(passed(byName["登录"])) << "a readable record still tells the login";
  EXPECT_EQ(byName["订阅"].rfind("✗ 订阅: 无法解密", 0), 0u) << byName["订阅"];
  EXPECT_EQ(byName["本地端口"], "✗ 本地端口: 混合端口 " + std::to_string(mixedPort_) +
                                  " 已被其他程序占用，处理: 用 ss -ltnp 找到占用端口的程序并停止它");
  EXPECT_NE(byName["核心日志"].find("level=error msg=\"first\" | "), std::string::npos);
  EXPECT_NE(byName["核心日志"].find("address already in use"), std::string::npos);
  EXPECT_EQ(byName["核心日志"].find("later"), std::string::npos);

  // No login, and an unreadable record: still one line per check.
  writeText(home() + "/config.json", "TARVELNOST_CLI_CONFIG_V1:broken");
  byName = lines(cli({"doctor"}));
  EXPECT_EQ(byName["配置文件"].rfind("✗ 配置文件: 解密本地配置失败", 0), 0u) << byName["配置文件"];
  EXPECT_EQ(byName["登录"], "✗ 登录: 配置文件无法读取，处理: 先处理配置文件的问题");
}

// Another program that holds the mixed port accepts connections: only the
// proxy greeting `start` sends tells it from the core.
TEST_F(DoctorTest, HeldMixedPortIsNotTheCores) {
  retryTakenPorts_ = false;
  LoopbackListener held(mixedPort_, 1);
  startCore();
  auto byName = lines(cli({"doctor"}));
  EXPECT_TRUE(passed(byName["控制接口"])) << byName["控制接口"];
  const std::string port = std::to_string(mixedPort_);
  EXPECT_EQ(byName["本地端口"].rfind("✗ 本地端口: 核心在运行，但混合端口 " + port +
                                         " 没有应答代理握手（可能被其他程序占用）；核心日志: ",
                                     0),
            0u)
      << byName["本地端口"];
  EXPECT_NE(byName["本地端口"].find("address already in use"), std::string::npos) << byName["本地端口"];
  EXPECT_NE(byName["本地端口"].find("，处理: 查看 tarvelnost-cli logs"), std::string::npos);
}

TEST_F(DoctorTest, NotLoggedIn) {
  writeConfig();
  auto byName = lines(cli({"doctor"}));
  EXPECT_EQ(byName["登录"], "✗ 登录: 未登录，处理: 执行 tarvelnost-cli login");
}

}  // namespace
}  // namespace tarvelnost::testing
