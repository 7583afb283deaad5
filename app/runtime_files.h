// The files every run of the core needs, written before each start.
#ifndef TARVELNOST_APP_RUNTIME_FILES_H_
#define TARVELNOST_APP_RUNTIME_FILES_H_

#include "app/context.h"

namespace tarvelnost {

// Puts the console and geodata files in place, opens the stored profile,
// patches it with `tunOn` and writes runtime-config.yaml (0600).
// Errors: those of the carried files, "读取订阅配置失败: %w", the patch's.
Error prepareRuntimeFiles(commandContext& ctx, bool tunOn);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_RUNTIME_FILES_H_
