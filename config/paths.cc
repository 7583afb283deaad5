/*
 * Chooses the data directory from TARVELNOST_HOME or $HOME, creates it, then builds every fixed
 * file and directory location under it as one value.
 */
#include "config/paths.h"

#include "util/fs.h"
#include "util/system.h"

namespace tarvelnost {

Result<paths> resolvePaths() {
  std::string home = envOr("TARVELNOST_HOME");
  if (home.empty()) {
    std::string userHome = envOr("HOME");
    if (userHome.empty()) return Error::make("$HOME is not defined");
    home = pathJoin(userHome, ".tarvelnost-cli");
  }
  // The directory is made before any location is filled, so a failure returns only the error and
  // no paths.
  TRY(mkdirAll(home, 0700));
  paths p;
  p.home = home;
  p.configFile = pathJoin(home, "config.json");
  p.profileEnc = pathJoin(home, "profile.yaml.enc");
  p.runtimeProfile = pathJoin(home, "runtime-config.yaml");
  p.ui = pathJoin(home, "ui");
  p.data = pathJoin(home, "data");
  p.bin = pathJoin(home, "bin");
  p.log = pathJoin(home, "core.log");
  return p;
}

}  // namespace tarvelnost
