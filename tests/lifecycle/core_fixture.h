// A throw-away data directory with its own controller and mixed ports, a
// stored subscription, and the built program and stand-in core to run on
// it. Whatever core the directory recorded is stopped at the end.
#ifndef TARVELNOST_TESTS_LIFECYCLE_CORE_FIXTURE_H_
#define TARVELNOST_TESTS_LIFECYCLE_CORE_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/testing.h"

namespace tarvelnost::testing {

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// A subscription with odd names: spaces, "/", "%", emoji, and a node named
// "2" that is not the second member.
extern const char kSampleProfile[];

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // config.json as plain JSON: the controller and mixed ports plus `extra`.
  void writeConfig(const nlohmann::json& extra = nlohmann::json::object());
  // The stored subscription, sealed as `update` seals it.
  void writeProfile(const std::string& yaml);
  // The configuration as the program left it.
  config savedConfig();
  // Runs the program on this data directory with the stand-in core. The
  // ports were free when they were chosen, but another process may take one
  // before the core binds it: a start or restart that finds a port taken
  // (the core logs it, or start finds the controller address answering)
  // moves the directory to other free ports and runs again.
  RunResult cli(const std::vector<std::string>& args, const EnvOverrides& env = {});
  // `start --no-tun`, asserting it printed the four lines; returns the pid.
  pid_t startCore(const EnvOverrides& env = {});
  // GET on the controller (curl, never through a proxy), body only.
  std::string get(const std::string& path);
  // Waits (bounded) until something answers on the controller address.
  bool waitAnswering();
  // A helper process of the test (not a core) that TearDown kills.
  pid_t spawnHelper(const std::vector<std::string>& argv);

  std::string home() const { return dir_.path() + "/data"; }
  std::string controller() const { return "127.0.0.1:" + std::to_string(controllerPort_); }
  std::string corePath() const { return builtPath("tools/standin-core/standin-core"); }

  TempDir dir_;
  int controllerPort_ = 0;
  int mixedPort_ = 0;
  // False in a test that holds one of the ports itself: a start that finds
  // it taken is then what the test checks, not a collision to run again.
  bool retryTakenPorts_ = true;
  std::vector<pid_t> helpers_;

 private:
  RunResult runOnce(const std::vector<std::string>& args, const EnvOverrides& env);
  // Picks two other free ports and stores them in config.json, stopping a
  // core that runs on the old ones first.
  void moveToFreePorts();
};

// /proc/<pid>/cmdline split at its NULs.
std::vector<std::string> commandLineOf(pid_t pid);
// True while `pid` exists and is not a zombie.
bool processAlive(pid_t pid);
// Waits (bounded) for `pid` to be gone; returns whether it went.
bool waitGone(pid_t pid, int limitMs = 10000);

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_LIFECYCLE_CORE_FIXTURE_H_
