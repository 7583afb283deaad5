// `doctor [--json]`: checks the machine and the data directory and says
// what to do about each check that fails. It changes nothing.
#ifndef TARVELNOST_APP_COMMANDS_DOCTOR_H_
#define TARVELNOST_APP_COMMANDS_DOCTOR_H_

#include <string>
#include <vector>

#include "app/context.h"

namespace tarvelnost {

struct DoctorCheck {
  std::string check;   // what was checked ("数据目录", ...)
  bool ok = false;
  std::string detail;  // what was found
  std::string fix;     // what to do; empty when ok
  // A feature the proxy works without (systemd service, desktop proxy,
  // sudo, TUN while it is off): its failure is shown but does not fail
  // the doctor.
  bool optional = false;
};

// Every check in order. Reads the data directory (not created when
// missing), runs the core only with -v (a carried core that is not yet
// extracted is extracted into a temporary directory for it), asks the
// controller, and looks for system tools.
std::vector<DoctorCheck> runDoctorChecks();

// One line per check: "✓ 名称: 详情", or "✗ 名称: 详情，处理: …"; an
// optional check has "（可选）" after its name and, when it failed, the
// mark "○" instead of "✗".
std::string formatDoctorChecks(const std::vector<DoctorCheck>& checks);
// [{"check", "ok", "optional", "detail", "fix"}], fix null for a passed
// check.
std::string doctorChecksJSON(const std::vector<DoctorCheck>& checks);

// Prints the checks; fails (exit status 1) when a check that is not
// optional failed, with the count of such checks as its message.
Error doctorCommand(const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_COMMANDS_DOCTOR_H_
