#include "tests/lifecycle/core_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <tuple>
#include <utility>

#include "tests/support/standin_process.h"

namespace tarvelnost::testing {

// The tests rely on this member order: each select group's first member is what they expect as its
// current node, for example Proxy starting on 🇺🇸 美国.
const char kSampleProfile[] = R"(mixed-port: 1
mode: global
proxies:
  - {name: "香港 01", type: ss, server: hk.example.invalid, port: 443, cipher: aes-128-gcm, password: p}
  - {name: "日本/东京 %41", type: vmess, server: jp.example.invalid, port: 443, uuid: 0}
  - {name: "🇺🇸 美国", type: trojan, server: us.example.invalid, port: 443, password: p}
  - {name: "2", type: ss, server: two.example.invalid, port: 443, cipher: aes-128-gcm, password: p}
proxy-groups:
  - {name: "节点选择", type: select, proxies: ["香港 01", "日本/东京 %41", "🇺🇸 美国", "2", "DIRECT"]}
  - {name: "Proxy", type: select, proxies: ["🇺🇸 美国", "香港 01"]}
  - {name: "组 A/%", type: select, proxies: ["2", "香港 01"]}
rules:
  - MATCH,节点选择
)";

namespace {

// Two different free ports.
std::pair<int, int> twoFreePorts() {
  int first = freePort(), second = 0;
  // Two calls may return the same port, so the second is drawn again until it differs from the
  // first.
  do second = freePort();
  while (second == first);
  return {first, second};
}

// What a start or restart shows when a port it was given is held by
// another process: the core's log (from `logFrom` on) or the refusal.
bool portTaken(const RunResult& r, const std::string& log, size_t logFrom) {
  // Only what this attempt appended is searched: with 500 bytes before and 800 after, bytes 500 to
  // 799 are searched. A log now shorter than logFrom leaves only the refusal text to check.
  std::string run = logFrom < log.size() ? log.substr(logFrom) : std::string();
  return run.find(kStandinControllerTaken) != std::string::npos ||
         run.find(kStandinMixedTaken) != std::string::npos ||
         r.err.find("已有核心在运行") != std::string::npos;
}

}  // namespace

void CoreTest::SetUp() {
  // Fails if the directory already exists; the fatal failure ends SetUp, which is why derived
  // SetUps check HasFatalFailure.
  ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
  std::tie(controllerPort_, mixedPort_) = twoFreePorts();
  writeConfig();
  writeProfile(kSampleProfile);
}

void CoreTest::TearDown() {
  // Stop the recorded core, but only when it still is this directory's.
  auto loaded = loadConfig(home() + "/config.json");
  if (loaded && loaded->CorePID > 0) {
    pid_t pid = static_cast<pid_t>(loaded->CorePID);
    // The recorded pid may by now be another process; a vanished one has an empty command line, so
    // it counts as not ours.
    auto argv = commandLineOf(pid);
    bool ours = false;
    for (const auto& a : argv) ours = ours || a.rfind(home(), 0) == 0;
    if (ours) {
      ::kill(pid, SIGTERM);
      // SIGKILL only after the default ten-second wait has run out.
      if (!waitGone(pid)) ::kill(pid, SIGKILL);
    }
  }
  for (pid_t pid : helpers_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

void CoreTest::writeConfig(const nlohmann::json& extra) {
  nlohmann::json cfg = {{"controller", controller()}, {"mixed_port", mixedPort_}};
  // Keys in extra replace controller and mixed_port when they name them.
  cfg.update(extra);
  writeText(home() + "/config.json", cfg.dump(2));
}

void CoreTest::writeProfile(const std::string& yaml) {
  ASSERT_FALSE(writeEncryptedFile(home() + "/profile.yaml.enc", yaml, "profile"));
}

config CoreTest::savedConfig() {
  auto loaded = loadConfig(home() + "/config.json");
  EXPECT_TRUE(loaded.ok()) << loaded.error().text();
  // On a load failure the test is marked failed and a default config is returned, so callers go
  // on.
  return loaded ? *loaded : config{};
}

RunResult CoreTest::cli(const std::vector<std::string>& args, const EnvOverrides& env) {
  const bool starts = !args.empty() && (args[0] == "start" || args[0] == "restart");
  const std::string log = home() + "/core.log";
  for (int attempt = 1;; ++attempt) {
    size_t logFrom = readText(log).size();
    RunResult r = runOnce(args, env);
    // Other commands, tests that hold a port themselves, and the third attempt return as they are.
    if (!starts || !retryTakenPorts_ || attempt == 3 || !portTaken(r, readText(log), logFrom)) return r;
    moveToFreePorts();
  }
}

void CoreTest::moveToFreePorts() {
  auto loaded = loadConfig(home() + "/config.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // A failed start can still leave a core recorded; it is stopped before the ports change, and
  // config.json is read again afterwards.
  if (loaded->CorePID > 0) {
    ASSERT_EQ(runOnce({"stop"}, {}).status, 0);
    waitGone(static_cast<pid_t>(loaded->CorePID));
    loaded = loadConfig(home() + "/config.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  }
  std::tie(controllerPort_, mixedPort_) = twoFreePorts();
  // Only these two fields change; saveConfig writes back everything else the loaded config holds.
  loaded->Controller = controller();
  loaded->MixedPort = mixedPort_;
  ASSERT_FALSE(saveConfig(home() + "/config.json", *loaded));
}

RunResult CoreTest::runOnce(const std::vector<std::string>& args, const EnvOverrides& env) {
  RunOptions options;
  options.env = {{"TARVELNOST_HOME", home()}, {"TARVELNOST_CORE", corePath()},
                 {"TARVELNOST_API", std::nullopt}};
  // The defaults come first, so a caller's entry overrides them.
  for (const auto& [name, value] : env) options.env[name] = value;
  return runCli(args, options);
}

pid_t CoreTest::startCore(const EnvOverrides& env) {
  RunResult r = cli({"start", "--no-tun"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("核心已启动，PID: ", 0), 0u) << r.out;
  return static_cast<pid_t>(savedConfig().CorePID);
}

std::string CoreTest::get(const std::string& path) {
  // --noproxy keeps any proxy in the environment out of the request.
  RunResult r = runProgram({"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "20",
                            "http://" + controller() + path});
  EXPECT_EQ(r.status, 0) << path;
  return r.out;
}

bool CoreTest::waitAnswering() {
  // Up to 400 tries 50 ms apart, about 20 s plus curl's own time.
  for (int i = 0; i < 400; ++i) {
    RunResult r = runProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "--noproxy", "*",
                              "http://" + controller() + "/version"});
    if (r.status == 0) return true;
    ::usleep(50000);
  }
  return false;
}

pid_t CoreTest::spawnHelper(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Runs in the child: output goes to helper.log, execv does no PATH search, and 127 marks a
    // failed exec.
    int log = ::open((dir_.path() + "/helper.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    std::vector<char*> cargs;
    for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  helpers_.push_back(pid);
  return pid;
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  size_t start = 0;
  while (start < text.size()) {
    // For "a\0b\0" this yields {"a", "b"}; an unreadable file yields an empty list.
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    argv.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

bool processAlive(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name in parentheses may itself contain ')', so the last one is used; the state
  // letter sits two characters after it.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool waitGone(pid_t pid, int limitMs) {
  // Checks every 50 ms, which is 200 checks at the default limit, plus one final check.
  for (int waited = 0; waited < limitMs; waited += 50) {
    if (!processAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !processAlive(pid);
}

}  // namespace tarvelnost::testing
