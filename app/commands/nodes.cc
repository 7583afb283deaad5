// Nodes and modes: `nodes`, `use`, `mode`, and the current node `status`
// shows.
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/node_list.h"
#include "app/output.h"
#include "control/proxies.h"
#include "util/flags.h"
#include "util/strings.h"
#include "control/controller.h"
#include "control/core_config.h"
#include "control/groups.h"

namespace tarvelnost {
namespace {

constexpr int kDefaultDelayTimeoutMs = 5000;

// Whether any word is one of the named options (one or two dashes, with or
// without "=value").
bool mentionsOption(const Args& args, std::initializer_list<std::string_view> names) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    std::string_view w(a);
    if (w.starts_with("--")) w.remove_prefix(2);
    else if (w.starts_with("-")) w.remove_prefix(1);
    else continue;
    w = w.substr(0, w.find('='));
    for (std::string_view n : names) {
      if (w == n) return true;
    }
  }
  return false;
}

struct delayOptions {
  std::string url;
  int timeoutMs = kDefaultDelayTimeoutMs;
};

Error checkDelayOptions(const delayOptions& o) {
  if (o.timeoutMs < 1 || o.timeoutMs > 60000) {
    return Error::make("测速超时须在 1 到 60000 毫秒之间");
  }
  if (trimSpace(o.url).empty()) return Error::make("测速地址不能为空");
  return {};
}

nlohmann::json nodesJSON(const proxy& group, const proxyDictionary& proxies,
                         const delayMap* tested) {
  nlohmann::json list = nlohmann::json::array();
  int index = 0;
  for (std::string_view member : group.All) {
    const proxy* p = proxies.find(member);
    nlohmann::json delay = nullptr;
    if (tested) {
      auto it = tested->find(member);
      if (it != tested->end()) delay = it->second;
    } else if (p && p->HistoryDelay() >= 1) {
      delay = p->HistoryDelay();
    }
    list.push_back({{"index", ++index},
                    {"name", std::string(member)},
                    {"type", p ? std::string(p->Type) : std::string()},
                    {"delay", delay},
                    {"selected", member == group.Now}});
  }
  return {{"group", std::string(group.Name)},
          {"now", group.Now.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(group.Now))},
          {"nodes", list}};
}

// Whether `nodes` takes its extended form (with the option parser).
bool extendedNodes(const Args& args) { return mentionsOption(args, {"test", "json", "url", "timeout"}); }


}  // namespace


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

// Remembers the group a node was switched in. The record is written only
// when that group changes: most switches stay in the same group, and the
// write (a sync of the file and of its directory) would cost more than the
// switch itself. A failure to write does not undo the switch.
static void rememberGroup(commandContext& ctx, std::string_view group) {
  if (ctx.cfg.SelectorGroup == group) return;
  ctx.cfg.SelectorGroup = std::string(group);
  (void)ctx.save();
}

Error use(commandContext& ctx, const Args& args) {
  FlagSet flags;
  std::string* groupFlag = flags.stringFlag("group", "");
  // "use -1" is a position out of range, not an unknown option.
  flags.negativeNumbersArePositional();
  TRY(flags.parse(args));
  if (flags.args().empty()) return Error::make("用法: tarvelnost-cli use <序号|节点名>");
  const controllerClient controller = ctx.controller();
  // Whether GLOBAL must follow the switch depends on the core's mode; it is
  // read while the proxies are, so that it adds no round trip of its own.
  std::future<std::string> coreMode =
      std::async(std::launch::async, [controller] { return currentMode(controller); });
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
  rememberGroup(ctx, group.Name);
  if (coreMode.get() == "global") (void)syncGlobalProxy(controller, ctx.cfg.SelectorGroup);
  printLine("已切换节点:", node);
  return {};
}

Error mode(commandContext& ctx, const Args& args) {
  if (args.empty()) return Error::make("用法: tarvelnost-cli mode <rule|global>");
  // The words of each mode are in the command table.
  const SubWord* word = findSubWord(*findCommand("mode"), args);
  if (!word) return Error::make("模式只支持 rule 或 global");
  const bool global = word->words[0] == "global";
  const controllerClient controller = ctx.controller();
  TRY(setMode(controller, global ? "global" : "rule"));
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

Args nodesIgnoredWords(const Args& args) {
  if (extendedNodes(args)) return {};
  if (args.size() >= 2 && args[0] == "--group") return Args(args.begin() + 2, args.end());
  return args;
}

Error nodesCommand(commandContext& ctx, const Args& args) {
  const controllerClient ctl = ctx.controller();
  // Without the newer options the listing keeps its original, exact form.
  if (!extendedNodes(args)) return nodes(ctx, args);
  FlagSet flags;
  std::string* group = flags.stringFlag("group", "");
  bool* test = flags.boolFlag("test", false);
  bool* json = flags.boolFlag("json", false);
  delayOptions o;
  std::string* url = flags.stringFlag("url", defaultDelayTestURL());
  int* timeout = flags.intFlag("timeout", kDefaultDelayTimeoutMs);
  TRY(flags.parse(args));
  // Words after the first that is not an option are not read.
  noteIgnoredOptions(flags.args());
  o.url = *url;
  o.timeoutMs = *timeout;
  if (*test) TRY(checkDelayOptions(o));

  auto choice = fetchProxyGroup(ctl, *group, ctx.cfg.SelectorGroup);
  if (!choice) return choice.error();
  if (!choice->passedOver.empty()) noteGroupFallback(choice->passedOver, choice->group.Name);
  std::optional<delayMap> tested;
  if (*test) {
    auto delays = testGroupDelays(ctl, choice->group.Name, o.url, o.timeoutMs);
    if (!delays) return delays.error();
    tested = std::move(*delays);
  }
  if (*json) {
    printJSON(nodesJSON(choice->group, choice->proxies, tested ? &*tested : nullptr));
    return {};
  }
  printOutside(tested ? formatTestedNodeList(choice->group, *tested)
                      : formatNodeList(choice->group, choice->proxies));
  return {};
}

Error useCommand(commandContext& ctx, const Args& args) {
  const controllerClient ctl = ctx.controller();
  if (!mentionsOption(args, {"fastest", "url", "timeout"})) return use(ctx, args);
  FlagSet flags;
  std::string* groupFlag = flags.stringFlag("group", "");
  bool* fastest = flags.boolFlag("fastest", false);
  std::string* url = flags.stringFlag("url", defaultDelayTestURL());
  int* timeout = flags.intFlag("timeout", kDefaultDelayTimeoutMs);
  TRY(flags.parse(args));
  if (!*fastest) return Error::make("用法: tarvelnost-cli use --fastest [--group 组]");
  if (!flags.args().empty()) return Error::make("--fastest 不能与节点同时指定");
  delayOptions o{*url, *timeout};
  TRY(checkDelayOptions(o));

  auto choice = fetchProxyGroup(ctl, *groupFlag, ctx.cfg.SelectorGroup);
  if (!choice) return choice.error();
  if (!choice->passedOver.empty()) noteGroupFallback(choice->passedOver, choice->group.Name);
  const proxy& group = choice->group;
  auto delays = testGroupDelays(ctl, group.Name, o.url, o.timeoutMs);
  if (!delays) return delays.error();
  std::string node = fastestMember(group, *delays);
  if (node.empty()) {
    return Error::make("代理组 " + quote(group.Name) + " 的节点测速全部失败，未切换节点");
  }
  TRY(selectProxy(ctl, group.Name, node));
  // As with `use`: the switch is done; bookkeeping failures do not undo it.
  rememberGroup(ctx, group.Name);
  if (currentMode(ctl) == "global") (void)syncGlobalProxy(ctl, ctx.cfg.SelectorGroup);
  printOutside("已切换节点: " + node + "\n");
  return {};
}

Error groupsCommand(commandContext& ctx, const Args& args) {
  const controllerClient ctl = ctx.controller();
  FlagSet flags;
  bool* json = flags.boolFlag("json", false);
  TRY(flags.parse(args));
  auto parsed = fetchAllProxies(ctl);
  if (!parsed) return parsed.error();
  if (parsed->empty()) return Error::make("未读取到代理列表，请确认核心已启动");
  const proxy* chosen = chooseProxyGroup(*parsed, trimSpace(ctx.cfg.SelectorGroup));
  // Numbered: the groups a position selects in `nodes --group N` and
  // `use --group N`. The others (GLOBAL, which `mode global` steers) are
  // shown after them without a number.
  auto groups = userProxyGroups(*parsed);
  auto others = otherSelectableGroups(*parsed);
  if (*json) {
    nlohmann::json out = nlohmann::json::array();
    auto entry = [&](const proxy* g, nlohmann::json index) {
      out.push_back({{"index", std::move(index)},
                     {"name", std::string(g->Name)},
                     {"type", std::string(g->Type)},
                     {"now", g->Now.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(g->Now))},
                     {"count", g->All.size()},
                     {"chosen", g == chosen}});
    };
    int index = 0;
    for (const proxy* g : groups) entry(g, ++index);
    for (const proxy* g : others) entry(g, nullptr);
    printJSON(out);
    return {};
  }
  if (groups.empty()) return Error::make("没有找到可切换的代理组");
  std::string out;
  auto line = [&](const proxy* g, std::string_view position) {
    out.append(g == chosen ? "*" : " ").append(" [").append(position).append("] ");
    out.append(g->Name).append("  ").append(g->Type);
    out.append("  当前: ").append(g->Now.empty() ? std::string_view("-") : g->Now);
    out.append("  节点数: ").append(std::to_string(g->All.size()));
  };
  int index = 0;
  for (const proxy* g : groups) {
    line(g, std::to_string(++index));
    out.append("\n");
  }
  for (const proxy* g : others) {
    line(g, "-");
    out.append(toLower(trimSpace(g->Name)) == "global" ? "  （全局模式使用，随 mode global 切换）\n"
                                                             : "  （不可按序号选择）\n");
  }
  printOutside(out);
  return {};
}

}  // namespace tarvelnost
