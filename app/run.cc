#include "app/run.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "app/commands.h"
#include "app/output.h"
#include "app/context.h"
#include "util/fs.h"
#include "util/lock.h"
#include "util/strings.h"

namespace tarvelnost {

void printHelp() {
  const std::string text = helpText();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

Error run(const std::vector<std::string>& args) {
  const CommandRow* cmd = args.empty() ? &programAlone() : findCommand(args[0]);
  if (cmd && cmd->runs == Runs::standalone) {
    return cmd->standaloneHandler(Args(args.begin() + 1, args.end()));
  }
  auto p = resolvePaths();
  if (!p) return p.error();
  Args rest;
  if (cmd && cmd->takesArgs) rest.assign(args.begin() + 1, args.end());
  // A writer holds the lock from before it reads the record until it ends,
  // so two writers never work from the same old record.
  struct ReleaseAtEnd {
    ~ReleaseAtEnd() { invocationLock().release(); }
  } releaseAtEnd;
  if (cmd && commandWrites(*cmd, rest)) {
    auto taken = FileLock::acquire(pathJoin(p->home, kLockFileName), kLockWaitMs);
    if (!taken) {
      if (taken.error().sysErrno() == EWOULDBLOCK) {
        return Error::make("另一个 tarvelnost-cli 命令正在运行，请稍后重试");
      }
      return taken.error();
    }
    invocationLock() = std::move(*taken);
  }
  auto loaded = loadConfig(p->configFile);
  if (!loaded) return loaded.error();
  config cfg = std::move(*loaded);
  applyConfigDefaults(cfg);
  commandContext ctx(cfg, *p);

  if (!cmd) return Error::make("未知命令 " + quote(args[0]) + "，执行 tarvelnost-cli help 查看用法");
  // A mistyped option of a command that ignores its further words would
  // pass unnoticed: each is named on standard error, and the command runs
  // as it always does.
  if (!args.empty()) noteIgnoredOptions(ignoredWords(*cmd, Args(args.begin() + 1, args.end())));
  return cmd->handler(ctx, rest);
}

}  // namespace tarvelnost
