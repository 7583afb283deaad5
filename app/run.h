// The command front: help, dispatch through the command table.
#ifndef TARVELNOST_APP_RUN_H_
#define TARVELNOST_APP_RUN_H_

#include <string>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

// Runs one command (the arguments without the program name).
Error run(const std::vector<std::string>& args);

// Writes the help text and one newline to standard output.
void printHelp();

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_RUN_H_
