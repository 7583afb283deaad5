// A seam for the carried-file tests: the fake environment of FakeSystem
// and an executable path the test chooses; everything else is real.
#ifndef TARVELNOST_TESTS_SUPPORT_EXE_SYSTEM_H_
#define TARVELNOST_TESTS_SUPPORT_EXE_SYSTEM_H_

#include <string>

#include "tests/support/fake_system.h"

namespace tarvelnost::testing {

class ExeSystem : public FakeSystem {
 public:
  std::string exe;  // what executablePath() reports
  Result<std::string> executablePath() override { return exe; }
};

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_SUPPORT_EXE_SYSTEM_H_
