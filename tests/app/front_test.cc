// The command front, run as a user runs it: the built program with a
// temporary HOME or data directory (a writer's wait for the lock runs in
// process, so that the seam passes its time).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <functional>

#include "app/commands.h"
#include "app/run.h"
#include "tests/support/fake_system.h"
#include "tests/support/testing.h"
#include "util/fs.h"
#include "util/lock.h"

namespace tarvelnost::testing {
namespace {

// The exact help text expected from every help form; any change to the program's help must be
// matched here.
const char kHelp[] =
    "Tarvelnost CLI\n\n用法:\n"
    "  tarvelnost-cli                         进入登录向导并自动启动\n"
    "  tarvelnost-cli login                   输入邮箱/密码，登录后自动启动\n"
    "  tarvelnost-cli login <邮箱> [密码]      直接登录，登录后自动启动\n"
    "  tarvelnost-cli update                  刷新订阅配置\n"
    "  tarvelnost-cli update --reload         刷新订阅并让运行中的核心载入\n"
    "  tarvelnost-cli autoupdate [on|off|status]  定时刷新订阅并让运行中的核心载入\n"
    "  tarvelnost-cli autoupdate on --every 小时  每隔指定小时数（1-168）刷新\n"
    "  tarvelnost-cli start [--core 路径]      后台启动 mihomo 核心\n"
    "  tarvelnost-cli start --no-tun           仅开启本地代理端口\n"
    "  tarvelnost-cli stop                    停止核心\n"
    "  tarvelnost-cli restart                 重启核心\n"
    "  tarvelnost-cli status                  查看连接状态\n"
    "  tarvelnost-cli status --json           以 JSON 输出连接状态\n"
    "  tarvelnost-cli logs [-n 行数] [-f]      查看核心日志，-f 持续跟踪\n"
    "  tarvelnost-cli connections [--json]    查看核心当前的连接\n"
    "  tarvelnost-cli connections close <ID>|--all  关闭一个或全部连接\n"
    "  tarvelnost-cli traffic [-n 次数] [--json]  实时查看上传和下载速度\n"
    "  tarvelnost-cli nodes                   查看当前代理组节点\n"
    "  tarvelnost-cli nodes --test [--url 地址] [--timeout 毫秒]  测试节点延迟\n"
    "  tarvelnost-cli nodes --json            以 JSON 输出节点列表\n"
    "  tarvelnost-cli groups [--json]         查看可切换的代理组\n"
    "  tarvelnost-cli use <序号|节点名>        切换节点\n"
    "  tarvelnost-cli use --fastest [--group 组]  测速并切换到延迟最低的节点\n"
    "  tarvelnost-cli mode <rule|global>      切换智能/全局模式\n"
    "  tarvelnost-cli tun [on|off|status]      开启/关闭 Linux 系统流量接管\n"
    "  tarvelnost-cli tun install              为内置核心授权 TUN 能力\n"
    "  tarvelnost-cli service install          安装 Linux 系统接管服务和全局命令\n"
    "  tarvelnost-cli service status           查看 Linux 系统接管服务\n"
    "  tarvelnost-cli service uninstall        卸载 Linux 系统接管服务\n"
    "  tarvelnost-cli proxy [on|off|status]    设置桌面系统代理\n"
    "  tarvelnost-cli proxy env [--unset] [--shell fish]  输出终端代理环境变量\n"
    "  tarvelnost-cli proxy run -- <命令> [参数...]  通过代理运行一条命令\n"
    "  tarvelnost-cli account [--json]        查看账号、套餐流量和到期时间\n"
    "  tarvelnost-cli ui                      显示本地 Web UI 地址\n"
    "  tarvelnost-cli api refresh             重新拉取可用 API 域名\n"
    "  tarvelnost-cli paths                   查看本地文件路径\n"
    "  tarvelnost-cli doctor [--json]         检查本机环境与数据目录\n"
    "  tarvelnost-cli completion <bash|zsh|fish>  输出命令补全脚本\n"
    "  tarvelnost-cli version                 显示版本与构建信息\n"
    "\n环境变量:\n"
    "  TARVELNOST_API      指定 Xboard API 地址\n"
    "  TARVELNOST_CORE     指定 mihomo/Clash.Meta 核心路径\n"
    "  TARVELNOST_HOME     指定 CLI 数据目录\n";

// Runs under HOME=home with the three TARVELNOST_ variables undefined, so the data directory
// defaults to home/.tarvelnost-cli.
RunOptions homeAt(const std::string& home) {
  RunOptions o;
  o.env["HOME"] = home;
  o.env["TARVELNOST_HOME"] = std::nullopt;
  o.env["TARVELNOST_API"] = std::nullopt;
  o.env["TARVELNOST_CORE"] = std::nullopt;
  return o;
}

TEST(FrontTest, HelpWordsPrintHelpWithoutTouchingState) {
  TempDir dir;
  // A damaged configuration does not stop a help request.
  ::mkdir(dir.file(".tarvelnost-cli").c_str(), 0700);
  // The record has the format prefix but an unusable body. Help must still succeed, both with HOME
  // set and undefined, and also with trailing words such as "start --bogus".
  writeText(dir.file(".tarvelnost-cli/config.json"), "TARVELNOST_CLI_CONFIG_V1:broken");
  std::vector<std::vector<std::string>> forms = {
      {"help"}, {"-h"}, {"--help"}, {"help", "start", "--bogus"}};
  for (const auto& args : forms) {
    for (bool withHome : {true, false}) {
      RunOptions o = homeAt(dir.path());
      if (!withHome) o.env["HOME"] = std::nullopt;
      RunResult r = runCli(args, o);
      EXPECT_EQ(r.status, 0) << args[0];
      EXPECT_EQ(r.out, kHelp) << args[0];
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(FrontTest, UnknownCommandsAreQuoted) {
  TempDir dir;
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"HELP", "\"HELP\""},
      {"-help", "\"-help\""},
      {"节点\t\"x\"", "\"节点\\t\\\"x\\\"\""},
  };
  // Matching is exact, so "HELP" and "-help" are unknown. The word is shown quoted, with tabs and
  // double quotes escaped: a tab becomes \t.
  for (const auto& c : cases) {
    RunResult r = runCli({c.word}, homeAt(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误: 未知命令 " + c.quoted + "，执行 tarvelnost-cli help 查看用法\n");
  }
  // Even a run that rejects its word leaves the data directory created, with mode 0700.
  EXPECT_EQ(fileMode(dir.file(".tarvelnost-cli")), 0700) << "the data directory exists afterwards";
}

TEST(FrontTest, DamagedConfigurationStopsEveryCommand) {
  TempDir dir;
  ::mkdir(dir.file(".tarvelnost-cli").c_str(), 0700);
  std::string cfg = dir.file(".tarvelnost-cli/config.json");
  // A prefix with an empty body is reported as incomplete encrypted data. Because an unknown word
  // fails the same way, the record is read before the command is looked up; the file stays
  // unchanged.
  writeText(cfg, "TARVELNOST_CLI_CONFIG_V1:");
  for (const char* word : {"paths", "no-such-command"}) {
    RunResult r = runCli({word}, homeAt(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "错误: 解密本地配置失败: 加密数据不完整\n");
  }
  EXPECT_EQ(readText(cfg), "TARVELNOST_CLI_CONFIG_V1:") << "a failing run never rewrites it";
}

TEST(FrontTest, PathsPrintsEightLines) {
  TempDir dir;
  // Extra words are ignored. The eight lines name paths under the default data directory, which
  // gets mode 0700, while no config.json is written.
  RunResult r = runCli({"paths", "extra", "words"}, homeAt(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string home = dir.path() + "/.tarvelnost-cli";
  EXPECT_EQ(r.out, "数据目录: " + home + "\n配置文件: " + home + "/config.json\n加密订阅: " + home +
                       "/profile.yaml.enc\n运行配置: " + home + "/runtime-config.yaml\n本地 Web UI: " +
                       home + "/ui\n地理数据库: " + home + "/data\n内置核心: " + home +
                       "/bin\n核心日志: " + home + "/core.log\n");
  EXPECT_EQ(fileMode(home), 0700);
  EXPECT_EQ(fileMode(home + "/config.json"), -1) << "paths writes no configuration";
}

// Commands that do not read their further words run exactly as without
// them; each such word that looks like an option gets one line on
// standard error, before whatever the command itself writes there.
TEST(FrontTest, IgnoredOptionWordsAreNamedOnStandardError) {
  TempDir dir;
  RunOptions o;
  o.env["TARVELNOST_HOME"] = dir.path();
  // A controller address where nothing answers, so that every run fails
  // the same way at once.
  writeText(dir.file("config.json"),
            "{\"controller\": \"127.0.0.1:" + std::to_string(freePort()) + "\"}");
  struct Case {
    std::vector<std::string> plain;
    std::vector<std::string> extra;  // appended to `plain`
    std::string notes;
  };
  const std::vector<Case> cases = {
      {{"paths"}, {"--verbose", "x", "-q"}, "已忽略未知选项: --verbose\n已忽略未知选项: -q\n"},
      {{"stop"}, {"--force"}, "已忽略未知选项: --force\n"},
      {{"status"}, {"--verbose"}, "已忽略未知选项: --verbose\n"},
      {{"status", "--json"}, {"--pretty"}, "已忽略未知选项: --pretty\n"},
      {{"update"}, {"--reolad"}, "已忽略未知选项: --reolad\n"},
      {{"nodes"}, {"--jsno"}, "已忽略未知选项: --jsno\n"},
      {{"nodes", "--group", "Proxy"}, {"--tset"}, "已忽略未知选项: --tset\n"},
      {{"mode", "global"}, {"--now"}, "已忽略未知选项: --now\n"},
      {{"api", "status"}, {"--all"}, "已忽略未知选项: --all\n"},
      {{"ui"}, {"--open"}, "已忽略未知选项: --open\n"},
      // Words the command reads, and words that are not option-like.
      {{"update"}, {"--reload", "later"}, ""},
      {{"logout"}, {"now"}, ""},
  };
  // Each case runs the command with and without the extra words. Status and standard output must
  // match, and standard error may gain only the notes, placed in front. Only words starting with
  // "-" that the command does not read are noted, so "x", "now", "later" and "--reload" are not.
  for (const Case& c : cases) {
    std::vector<std::string> longer = c.plain;
    longer.insert(longer.end(), c.extra.begin(), c.extra.end());
    RunResult plain = runCli(c.plain, o);
    RunResult extra = runCli(longer, o);
    std::string what = c.plain[0] + " " + c.extra[0];
    EXPECT_EQ(extra.status, plain.status) << what;
    EXPECT_EQ(extra.out, plain.out) << what;
    EXPECT_EQ(extra.err, c.notes + plain.err) << what;
  }
}

TEST(FrontTest, RelativeDataDirectoryIsShownAsGiven) {
  TempDir dir;
  RunOptions o = homeAt(dir.path());
  // The first line keeps the path as typed, while the record's path is shown cleaned to
  // x/y/config.json. Both x and x/y are created with mode 0700.
  o.env["TARVELNOST_HOME"] = "./x/../x/y";
  o.cwd = dir.path();
  RunResult r = runCli({"paths"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "数据目录: ./x/../x/y");
  EXPECT_NE(r.out.find("配置文件: x/y/config.json\n"), std::string::npos) << r.out;
  EXPECT_EQ(fileMode(dir.file("x/y")), 0700);
  EXPECT_EQ(fileMode(dir.file("x")), 0700) << "missing parents are created too";
}

TEST(FrontTest, DataDirectoryThroughDotDotIsCreated) {
  TempDir dir;
  RunOptions o = homeAt(dir.path());
  o.env["TARVELNOST_HOME"] = "a/../b";
  o.cwd = dir.path();
  // logout writes config.json with mode 0600 into b, the cleaned form of a/../b.
  RunResult r = runCli({"logout"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fileMode(dir.file("b/config.json")), 0600);
  EXPECT_EQ(fileMode(dir.file("b")), 0700);
}

TEST(FrontTest, BytesThatAreNotUTF8AreSavedNotFatal) {
  TempDir dir;
  RunOptions o = homeAt(dir.path());
  // Neither value is valid UTF-8, yet logout exits 0 with nothing on standard error and saves the
  // record with mode 0600.
  o.env["TARVELNOST_API"] = "http://127.0.0.1:1/\xff";
  o.env["TARVELNOST_CORE"] = "/opt/\xb0\xa1/core";
  RunResult r = runCli({"logout"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fileMode(dir.file(".tarvelnost-cli/config.json")), 0600);
}

// The system of an in-process run under HOME=`home`, whose sleeps pass no
// time: a writer's wait for the lock is added up instead of waited.
class InstantWaits : public FakeSystem {
 public:
  // HOME points at the temporary directory, and euid is the test process's real effective uid.
  explicit InstantWaits(const std::string& home) {
    env["HOME"] = home;
    euid = ::geteuid();
  }
  int sleptMs = 0;
  std::function<void()> onSleep;
  // Sleeps only add to sleptMs and call onSleep. Waits therefore cost no real time, and a test can
  // act at a chosen point of the wait.
  void sleepMs(int ms) override {
    sleptMs += ms;
    if (onSleep) onSleep();
  }
};

TEST(FrontTest, WritersWaitForEachOtherReadersDoNot) {
  TempDir dir;
  RunOptions o = homeAt(dir.path());
  const std::string home = dir.path() + "/.tarvelnost-cli";
  ASSERT_FALSE(mkdirAll(home, 0700));
  // The test process takes the data directory's lock file with a zero wait and holds it, acting as
  // another running command.
  auto held = FileLock::acquire(home + "/.tarvelnost-cli.lock", 0);
  ASSERT_TRUE(held.ok()) << held.error().text();

  // Readers run at once.
  for (std::vector<std::string> args : {std::vector<std::string>{"paths"}, {"api"}, {"tun", "status"},
                                        {"help"}}) {
    // Readers (paths, api, tun status, help) never print the lock message while the lock is held.
    RunResult r = runCli(args, o);
    EXPECT_EQ(r.err.find("另一个 tarvelnost-cli 命令正在运行"), std::string::npos) << args[0];
  }

  // A writer waits its whole limit, then gives up having written nothing.
  InstantWaits system(dir.path());
  ScopedSystem seam(system);
  // run executes the command in process, so the ScopedSystem applies; it returns the error instead
  // of printing it.
  Error refused = run({"logout"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(), "另一个 tarvelnost-cli 命令正在运行，请稍后重试");
  // The summed sleeps equal kLockWaitMs exactly, the writer's whole limit, and config.json was
  // never written.
  EXPECT_EQ(system.sleptMs, kLockWaitMs);
  EXPECT_EQ(fileMode(home + "/config.json"), -1);

  // A writer that finds the lock released within its wait goes on.
  system.sleptMs = 0;
  // Releases the held lock once 500 ms of sleeps have added up. A later poll acquires it, so the
  // total stays below kLockWaitMs and logout writes config.json.
  system.onSleep = [&] {
    if (system.sleptMs >= 500) held->release();
  };
  Error later = run({"logout"});
  EXPECT_FALSE(later) << later.text();
  EXPECT_LT(system.sleptMs, kLockWaitMs);
  EXPECT_EQ(fileMode(home + "/config.json"), 0600);
}

TEST(FrontTest, PlatformErrorsEndWithStatusOne) {
  TempDir dir;
  RunOptions noHome = homeAt(dir.path());
  noHome.env["HOME"] = std::nullopt;
  // With neither HOME nor TARVELNOST_HOME there is no data directory. The platform's message
  // follows "错误: " and the status is 1.
  RunResult r = runCli({"paths"}, noHome);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: $HOME is not defined\n");

  writeText(dir.file("file"), "not a directory");
  RunOptions blocked = homeAt(dir.path());
  // A directory below a regular file cannot be created, so the message starts with "错误: mkdir ".
  blocked.env["TARVELNOST_HOME"] = dir.file("file/sub");
  r = runCli({"paths"}, blocked);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("错误: mkdir ", 0), 0u) << r.err;
}

// version and completion need neither a home nor a readable record, like help.
TEST(FrontTest, VersionAndCompletionRunWithoutState) {
  TempDir dir;
  ::mkdir(dir.file(".tarvelnost-cli").c_str(), 0700);
  writeText(dir.file(".tarvelnost-cli/config.json"), "TARVELNOST_CLI_CONFIG_V1:broken");
  // HOME is undefined and the record is broken, as in the help test, to show neither is consulted.
  RunOptions o = homeAt(dir.path());
  o.env["HOME"] = std::nullopt;
  for (const char* word : {"version", "--version"}) {
    RunResult r = runCli({word}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // version and --version print the same first line, with build information on the lines after
    // it.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "tarvelnost-cli 0.3.9") << word;
    // A test build carries the stand-in and development settings.
    EXPECT_NE(r.out.find("\n内置核心: 开发用替身核心（把连接直接转发到目标"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n开发默认设置: TARVELNOST_KEY_LABEL, "), std::string::npos) << r.out;
  }
  RunResult script = runCli({"completion", "bash"}, o);
  EXPECT_EQ(script.status, 0);
  EXPECT_NE(script.out.find("complete -F _tarvelnost_cli tarvelnost-cli\n"), std::string::npos);
  // completion with no shell, or with one it does not support, gives the usage line and status 1.
  for (std::vector<std::string> bad : {std::vector<std::string>{"completion"},
                                       std::vector<std::string>{"completion", "tcsh"}}) {
    RunResult r = runCli(bad, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误: 用法: tarvelnost-cli completion <bash|zsh|fish>\n");
  }
}

}  // namespace
}  // namespace tarvelnost::testing
