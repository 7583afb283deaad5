// The data directory and the eight locations in it.
#ifndef TARVELNOST_CONFIG_PATHS_H_
#define TARVELNOST_CONFIG_PATHS_H_

#include <string>

#include "util/error.h"

namespace tarvelnost {

struct paths {
  std::string home;            // the data directory (the core's -d)
  std::string configFile;      // config.json
  std::string profileEnc;      // profile.yaml.enc
  std::string runtimeProfile;  // runtime-config.yaml
  std::string ui;              // ui/ (web console files)
  std::string data;            // data/ (reported only)
  std::string bin;             // bin/ (extracted core)
  std::string log;             // core.log
};

// TARVELNOST_HOME when set and not empty (taken unchanged), else
// $HOME/.tarvelnost-cli; creates it (0700) with missing parents.
Result<paths> resolvePaths();

}  // namespace tarvelnost

#endif  // TARVELNOST_CONFIG_PATHS_H_
