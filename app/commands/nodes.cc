// Nodes and modes: `nodes`, `use`, `mode`, and the current node `status`
// shows.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/output.h"
#include "control/proxies.h"
#include "util/flags.h"
#include "util/strings.h"

namespace tarvelnost {

Error nodes(commandContext& ctx, const Args& args) {
  // Only the exact two-word form selects a group; nothing else is parsed.
  std::string wanted;
  if (args.size() >= 2 && args[0] == "--group") wanted = args[1];
  auto choice = fetchProxyGroup(ctx.controller(), wanted, ctx.cfg.SelectorGroup);
  if (!choice) return choice.error();
  if (!choice->passedOver.empty()) noteGroupFallback(choice->passedOver, choice->group.Name);
  std::string out = formatNodeList(choice->group, choice->proxies);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

Error use(commandContext& ctx, const Args& args) {
  FlagSet flags;
  std::string* groupFlag = flags.stringFlag("group", "");
  // "use -1" is a position out of range, not an unknown option.
  flags.negativeNumbersArePositional();
  TRY(flags.parse(args));
  if (flags.args().empty()) return Error::make("用法: tarvelnost-cli use <序号|节点名>");
  const controllerClient controller = ctx.controller();
  auto choice = fetchProxyGroup(controller, *groupFlag, ctx.cfg.SelectorGroup);
  if (!choice) return choice.error();
  if (!choice->passedOver.empty()) noteGroupFallback(choice->passedOver, choice->group.Name);
  const proxy& group = choice->group;

  std::string node = join(flags.args(), " ");
  if (auto position = parseDecimal(node)) {
    if (*position < 1 || *position > static_cast<int64_t>(group.All.size())) {
      return Error::make("节点序号超出范围: " + std::to_string(*position));
    }
    node = std::string(group.All[static_cast<size_t>(*position - 1)]);
  }
  if (!contains(group.All, node)) {
    return Error::make("代理组 " + quote(group.Name) + " 中没有节点 " + quote(node));
  }
  TRY(selectProxy(controller, group.Name, node));

  // The controller has accepted the switch: what follows is bookkeeping
  // whose failure must not turn the command into a failure.
  ctx.cfg.SelectorGroup = std::string(group.Name);
  (void)ctx.save();
  if (currentMode(controller) == "global") (void)syncGlobalProxy(controller, ctx.cfg.SelectorGroup);
  printLine("已切换节点:", node);
  return {};
}

Error mode(commandContext& ctx, const Args& args) {
  if (args.empty()) return Error::make("用法: tarvelnost-cli mode <rule|global>");
  std::string word = toLower(trimSpace(args[0]));
  bool global;
  if (word == "rule" || word == "smart" || word == "智能") {
    global = false;
  } else if (word == "global" || word == "全局") {
    global = true;
  } else {
    return Error::make("模式只支持 rule 或 global");
  }
  const controllerClient controller = ctx.controller();
  TRY(controllerPATCH(controller, "/configs", {{"mode", global ? "global" : "rule"}}));
  if (!global) {
    printLine("已切换到智能模式");
    return {};
  }
  auto selected = syncGlobalProxy(controller, ctx.cfg.SelectorGroup);
  if (selected && !selected->empty()) printLine("全局模式节点:", *selected);
  printLine("已切换到全局模式");
  return {};
}

Error printCurrentProxy(commandContext& ctx) {
  auto choice = fetchProxyGroup(ctx.controller(), "", ctx.cfg.SelectorGroup);
  if (choice && !choice->group.Now.empty()) printLine("当前节点:", choice->group.Now);
  return {};
}

}  // namespace tarvelnost
