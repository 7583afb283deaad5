// `version` (also `--version` as the first word): which build this is.
#ifndef TARVELNOST_APP_COMMANDS_VERSION_H_
#define TARVELNOST_APP_COMMANDS_VERSION_H_

#include <string>

#include "app/context.h"

namespace tarvelnost {

// The lines `version` prints: "tarvelnost-cli <version>", which core the
// executable carries, and the deployment settings still at their
// development defaults.
std::string versionText();

// Prints versionText; takes no words and needs no data directory.
Error versionCommand(const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_COMMANDS_VERSION_H_
