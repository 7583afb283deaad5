// The `ui` command: puts the web console in place and tells where it is.
#ifndef TARVELNOST_CONTROL_CONSOLE_H_
#define TARVELNOST_CONTROL_CONSOLE_H_

#include "app/context.h"

namespace tarvelnost {

// `ui`: writes the console files into the console directory and prints its
// address and the reminder to start the core. Fails only when the files
// cannot be written. No words are read.
Error uiCommand(commandContext& ctx, const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_CONSOLE_H_
