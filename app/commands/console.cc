// `ui`: the web console served by the core.
#include <cstdio>

#include "app/commands.h"
#include "core/bundle.h"

namespace tarvelnost {

Error uiCommand(commandContext& ctx, const Args&) {
  TRY(ensureBundledUI(ctx.paths.ui));
  std::printf("本地 Web UI: %s\n", uiURL(ctx.controller()).c_str());
  // The core serves the page, and whether it runs is not tested here: the
  // address is worth printing before a start too.
  std::printf("需要先启动核心: tarvelnost-cli start\n");
  return {};
}

}  // namespace tarvelnost
