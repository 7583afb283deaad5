// `autoupdate`: the systemd timer that refreshes the subscription and has
// the running core load it (`update --reload`) every few hours.
#include <cstdio>
#include <ctime>

#include "app/commands.h"
#include "app/subcommand.h"
#include "system/service.h"
#include "util/flags.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

constexpr char kUsage[] = "用法: tarvelnost-cli autoupdate [on [--every 小时]|off|status]";

// The words after the sub-word: `on` reads --every, the others nothing.
Result<int> hoursFrom(const commandContext& ctx, const Args& rest) {
  FlagSet flags;
  std::string* every = flags.stringFlag("every", "");
  TRY(flags.parse(rest));
  if (!flags.args().empty()) return Error::make(kUsage);
  if (!flagPassed(flags, "every")) return defaultUpdateHours(ctx.cfg.ProfileUpdateInterval);
  return parseUpdateHours(*every);
}

Error autoUpdateOn(commandContext& ctx, const Args& rest) {
  auto hours = hoursFrom(ctx, rest);
  if (!hours) return hours.error();
  TRY(requireRunningSystemd());
  // The unit runs as USER, decided as for the service, and so is refused
  // as the service is: root's unit over another user's data directory, or
  // over one that others could replace.
  TRY(refuseRootOverOthersFiles(ctx.paths.home));
  TRY(refuseReplaceableDataDir(ctx.paths.home));
  TRY(installAutoUpdate(ctx.paths.home, *hours));
  std::printf("自动更新已开启: 每 %d 小时刷新订阅\n", *hours);
  return {};
}

Error autoUpdateOff(const Args& rest) {
  if (!rest.empty()) return Error::make(kUsage);
  if (requireRunningSystemd()) return Error::make("系统没有运行 systemd，无法关闭自动更新定时器");
  TRY(removeAutoUpdate());
  std::puts("自动更新已关闭");
  return {};
}

// On or off, the interval (the timer's, or the one `on` would take), and
// the last successful refresh.
Error autoUpdateStatus(commandContext& ctx, const Args& rest) {
  if (!rest.empty()) return Error::make(kUsage);
  const autoUpdateState state = readAutoUpdate();
  std::printf("自动更新: %s\n", state.installed ? "已开启" : "未开启");
  const int hours = state.installed ? state.hours : defaultUpdateHours(ctx.cfg.ProfileUpdateInterval);
  if (hours > 0) {
    std::printf("更新间隔: %d 小时\n", hours);
  } else {
    std::puts("更新间隔: 未知");
  }
  if (ctx.cfg.SubscriptionUpdatedAt > 0) {
    std::printf("上次更新: %s\n", localTimeText(ctx.cfg.SubscriptionUpdatedAt, "%Y-%m-%d %H:%M:%S").c_str());
  } else {
    std::puts("上次更新: 无");
  }
  return {};
}

}  // namespace

Error autoUpdateCommand(commandContext& ctx, const Args& args) {
  const Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
  const std::vector<SubCommand> words = {
      {{"on"}, [&](commandContext& c) { return autoUpdateOn(c, rest); }},
      {{"off"}, [&](commandContext&) { return autoUpdateOff(rest); }},
      {{"status"}, [&](commandContext& c) { return autoUpdateStatus(c, rest); }},
  };
  // The words that pick each row, and whether it writes, are in the
  // command table.
  return dispatchSubWord(ctx, "autoupdate", args, words, kUsage);
}

}  // namespace tarvelnost
