// A throw-away machine for the system-integration tests: a home folder, a
// private TMPDIR, a search path that starts with recording shims of the
// system tools, real gsettings on a keyfile store, and runs of the built
// program as root or as the unprivileged user "nobody".
#ifndef TARVELNOST_TESTS_SYSTEM_SANDBOX_H_
#define TARVELNOST_TESTS_SYSTEM_SANDBOX_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/testing.h"

namespace tarvelnost::testing {

enum class RunAs { root, nobody };

// Names the instances of tests run as each user ("root", "nobody").
struct RunAsName {
  std::string operator()(const ::testing::TestParamInfo<RunAs>& info) const {
    return info.param == RunAs::root ? "root" : "nobody";
  }
};

// One recorded call of a shim: who ran it and its words, the tool's name
// first.
struct ShimCall {
  uid_t uid = 0;
  std::vector<std::string> argv;
};

using Env = std::map<std::string, std::optional<std::string>>;

class Sandbox {
 public:
  // `homeName` is the home folder's name inside the sandbox (tests pass
  // awkward names).
  explicit Sandbox(RunAs who = RunAs::root, const std::string& homeName = "home");

  // The user id the program runs as.
  uid_t uid() const;
  const std::string& root() const { return dir_.path(); }
  const std::string& home() const { return home_; }
  std::string data() const { return home_ + "/.tarvelnost-cli"; }
  std::string tmp() const { return dir_.path() + "/tmp"; }
  std::string bin() const { return dir_.path() + "/bin"; }
  std::string shimLog() const { return dir_.path() + "/rec/calls"; }
  // What the cp shim was asked to install.
  std::string copiedFile() const { return shimLog() + ".copied"; }

  // Links the recording shim into the shim folder under each name.
  void shims(std::initializer_list<const char*> names);
  // The recorded calls, in order.
  std::vector<ShimCall> calls() const;
  // Seals `yaml` as the data directory's stored subscription, under the
  // key of `sealHome` (the sandbox's home unless given).
  void storeSubscription(const std::string& yaml,
                         const std::optional<std::string>& sealHome = std::nullopt);
  // A plain-JSON config.json in the data directory.
  void writeConfig(const std::string& json);
  // The configuration as the program stored it (opened with this HOME).
  config loadStoredConfig() const;
  // An executable file in the sandbox (a stand-in core and the like).
  std::string executable(const std::string& name, const std::string& text);
  // Hands a file or folder to the sandbox's user.
  void own(const std::string& path) const;

  // Runs the built program with the sandbox's environment plus `extra`.
  RunResult cli(const std::vector<std::string>& args, const Env& extra = {},
                const std::string& input = "") const;
  // Runs `argv` (a path first) as the sandbox's user with its environment.
  RunResult runAs(std::vector<std::string> argv, const Env& extra = {},
                  const std::string& input = "") const;
  // Like cli, in a private mount namespace in which /usr/local/bin and
  // /etc/systemd/system are empty sandbox folders, so not even a mistake
  // can reach the real ones. `program` defaults to the built program.
  RunResult cliIsolated(const std::vector<std::string>& args, const Env& extra = {},
                        const std::string& program = "", const std::string& input = "") const;
  // The sandbox's stand-ins for /usr/local/bin and /etc/systemd/system.
  std::string fakeLocalBin() const { return dir_.path() + "/usr-local-bin"; }
  std::string fakeUnitDir() const { return dir_.path() + "/etc-systemd-system"; }

  // `gsettings get schema key` against the sandbox's settings store.
  std::string gsettingsGet(const std::string& schema, const std::string& key) const;
  // Names of the files left in TMPDIR.
  std::vector<std::string> tmpFiles() const;

  // The environment every run gets.
  Env env;
  // The working directory of every run; empty: the test's own.
  std::string cwd;

 private:
  TempDir dir_;
  RunAs who_;
  std::string home_;
};

// True when this test process may run the program as another user and in a
// private mount namespace (it runs as root with the needed privileges).
bool canIsolate();

// The recorded calls as one text per call ("uid tool arg arg"), for
// readable expectations of calls without awkward words.
std::vector<std::string> callLines(const std::vector<ShimCall>& calls);

// The calls that remove the refresh timer, made as `uid`, in order (as
// callLines gives them).
std::vector<std::string> autoUpdateRemovalCalls(const std::string& uid);

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_SYSTEM_SANDBOX_H_
