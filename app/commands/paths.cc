// `paths`: where the data directory keeps each file.
#include <cstdio>

#include "app/commands.h"

namespace tarvelnost {

// Prints the path for each file kept in the data directory, one labelled line each, taken straight
// from ctx.paths. It ignores its arguments and always returns no error.
Error pathsCommand(commandContext& ctx, const Args&) {
  const paths& p = ctx.paths;
  // The strings are printed as they are, with no quoting, so a path that contains spaces or
  // newlines shows as is.
  std::printf("数据目录: %s\n", p.home.c_str());
  std::printf("配置文件: %s\n", p.configFile.c_str());
  std::printf("加密订阅: %s\n", p.profileEnc.c_str());
  std::printf("运行配置: %s\n", p.runtimeProfile.c_str());
  std::printf("本地 Web UI: %s\n", p.ui.c_str());
  std::printf("地理数据库: %s\n", p.data.c_str());
  std::printf("内置核心: %s\n", p.bin.c_str());
  std::printf("核心日志: %s\n", p.log.c_str());
  return {};
}

}  // namespace tarvelnost
