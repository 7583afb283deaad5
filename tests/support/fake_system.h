// A seam for unit tests: the real system with the environment and the host
// name replaced by values the test sets.
#ifndef TARVELNOST_TESTS_SUPPORT_FAKE_SYSTEM_H_
#define TARVELNOST_TESTS_SUPPORT_FAKE_SYSTEM_H_

#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "util/system.h"

namespace tarvelnost::testing {

class FakeSystem : public RealSystem {
 public:
  // Variables the test controls; anything else reads as unset.
  std::map<std::string, std::string> env;
  std::string host = "test-host";
  int64_t clock = 1'700'000'000;
  uid_t euid = 1000;
  // The local time zone's offset from UTC in seconds (no daylight saving).
  int64_t zoneOffset = 0;

  std::optional<std::string> getenv(const std::string& name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::string hostname() override { return host; }
  int64_t now() override { return clock; }
  uid_t geteuid() override { return euid; }
  bool localTime(int64_t seconds, std::tm* out) override {
    const time_t t = static_cast<time_t>(seconds + zoneOffset);
    return ::gmtime_r(&t, out) != nullptr;
  }
};

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_SUPPORT_FAKE_SYSTEM_H_
