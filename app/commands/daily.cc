/*
 * Implements the extended forms of the daily commands. `nodes` and `use` hand plain invocations to
 * `nodes()` and `use()` and parse the newer options themselves. `groups`, `logs`, `proxy env`,
 * `account` and `status --json` read the controller, the stored config or the core log and print
 * text or JSON. Node and group names and log lines are printed through printOutside, and JSON
 * through printJSON, so their control characters are stripped or escaped first. useCommand and
 * reloadRunningCore also write: the first selects a node and saves the chosen group in ctx.cfg,
 * the second rebuilds the runtime files and asks the running core to load them.
 */
#include "app/commands.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "control/controller.h"
#include "control/groups.h"
#include "control/proxies.h"
#include "app/output.h"
#include "app/runtime_files.h"
#include "core/lifecycle.h"
#include "core/mixed_port.h"
#include "config/paths.h"
#include "core/logs.h"
#include "provider/usage.h"
#include "system/proxy_env.h"
#include "util/flags.h"
#include "util/fs.h"
#include "util/json_limits.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

// std::round(x * 10) / 10 without libm, the one function of it the
// program used: the executable then loads libc alone at every start.
// Halves round away from zero; values past 2^52 are integers already.
double roundToTenths(double x) {
  // Example: 1.25 scales to 12.5, truncation gives 12, and the remainder 0.5 rounds it up to 13,
  // so 1.3 is returned. For -1.25, truncation toward zero gives -12, and the remainder -0.5 takes
  // it to -13, giving -1.3.
  double scaled = x * 10;
  // The bounds keep the int64_t cast in range, since beyond ±2^52 a double holds no fraction. NaN
  // fails both comparisons, so NaN and the infinities are returned through scaled / 10 without
  // rounding.
  if (!(scaled > -4503599627370496.0 && scaled < 4503599627370496.0)) return scaled / 10;
  // The cast truncates toward zero, so rest keeps the sign of scaled and lies strictly between -1
  // and 1.
  double whole = static_cast<double>(static_cast<int64_t>(scaled));
  double rest = scaled - whole;
  if (rest >= 0.5) whole += 1;
  if (rest <= -0.5) whole -= 1;
  return whole / 10;
}

// Default delay-test timeout for --timeout in `nodes` and `use`; checkDelayOptions accepts 1 to
// 60000 ms.
constexpr int kDefaultDelayTimeoutMs = 5000;
// How long the core has to answer a greeting on its mixed port.
constexpr int kMixedPortProbeMs = 1000;

// The one place text from outside (node and group names, log lines) reaches
// the terminal: each line without its control characters, so that a name
// or a log line cannot move the cursor, retitle the window or fake a prompt.
void printOutside(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // Each line is sanitized on its own and the line feeds between lines are kept, so multi-line
  // output keeps its layout. For "a\nb\n" the loop emits sanitized "a", a feed, sanitized "b" and
  // a feed, then stops because start passes the end. Empty text writes nothing.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += sanitizeForTerminal(text.substr(start, end - start));
    if (end < text.size()) out.push_back('\n');
    start = end + 1;
  }
  // fwrite writes exactly out.size() bytes, and a '%' in a name is never read as a format.
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void printJSON(const nlohmann::json& value) {
  // Indented by two spaces, with non-ASCII left as UTF-8 and invalid UTF-8 replaced instead of
  // throwing; escapeC1InJSON then escapes C1 control characters as well.
  std::string text =
      escapeC1InJSON(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Whether any word is one of the named options (one or two dashes, with or
// without "=value").
bool mentionsOption(const Args& args, std::initializer_list<std::string_view> names) {
  // Scanning stops at "--", because words after it are operands even when they look like options.
  // Words without a leading dash are skipped.
  for (const std::string& a : args) {
    if (a == "--") return false;
    std::string_view w(a);
    if (w.starts_with("--")) w.remove_prefix(2);
    else if (w.starts_with("-")) w.remove_prefix(1);
    else continue;
    // Everything from '=' on is dropped, so "--timeout=3000" and "-timeout" both match "timeout".
    // When there is no '=', find returns npos and the whole word is kept.
    w = w.substr(0, w.find('='));
    for (std::string_view n : names) {
      if (w == n) return true;
    }
  }
  return false;
}

// Delay-test settings shared by `nodes --test` and `use --fastest`, validated by checkDelayOptions
// before any request is made.
struct delayOptions {
  std::string url;
  int timeoutMs = kDefaultDelayTimeoutMs;
};

Error checkDelayOptions(const delayOptions& o) {
  // Bounds are inclusive: 1 and 60000 pass, while 0 and 60001 are rejected.
  if (o.timeoutMs < 1 || o.timeoutMs > 60000) {
    return Error::make("测速超时须在 1 到 60000 毫秒之间");
  }
  // A URL made only of whitespace counts as empty.
  if (trimSpace(o.url).empty()) return Error::make("测速地址不能为空");
  return {};
}

// Builds the JSON form of a group's member list: one entry per name in group.All, in order,
// numbered from 1.
nlohmann::json nodesJSON(const proxy& group, const proxyDictionary& proxies,
                         const delayMap* tested) {
  nlohmann::json list = nlohmann::json::array();
  int index = 0;
  for (std::string_view member : group.All) {
    const proxy* p = proxies.find(member);
    nlohmann::json delay = nullptr;
    // With a fresh test, a member missing from the results gets a null delay. Without a test, the
    // proxy's history delay is used only when it is 1 or more, so a 0 also becomes null.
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

std::string gib(int64_t bytes) {
  char buf[64];
  // Binary gigabytes with two decimals: 1610612736 bytes prints as "1.50 GiB".
  std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return buf;
}

std::string localDate(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // When localtime_r fails, the raw seconds are shown instead of a date.
  if (!localtime_r(&t, &tm)) return std::to_string(seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Whether `nodes` takes its extended form (with the option parser).
bool extendedNodes(const Args& args) { return mentionsOption(args, {"test", "json", "url", "timeout"}); }

}  // namespace

// The extended form returns no words here. A plain form starting with "--group X" drops those two
// words, and any other plain form returns every word unchanged.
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
  // Delay options are checked only when a test will run, so an out-of-range --timeout without
  // --test is accepted and goes unused.
  if (*test) TRY(checkDelayOptions(o));

  // An empty --group lets fetchProxyGroup fall back to the configured selector group. passedOver
  // lists any groups it skipped, and these are noted before the output.
  auto choice = fetchProxyGroup(ctl, *group, ctx.cfg.SelectorGroup);
  if (!choice) return choice.error();
  if (!choice->passedOver.empty()) noteGroupFallback(choice->passedOver, choice->group.Name);
  // Stays empty without --test, which makes both output paths show history delays instead of fresh
  // results.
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
  // Any invocation without --fastest, --url or --timeout, including one with only --group, goes to
  // the basic `use`.
  if (!mentionsOption(args, {"fastest", "url", "timeout"})) return use(ctx, args);
  FlagSet flags;
  std::string* groupFlag = flags.stringFlag("group", "");
  bool* fastest = flags.boolFlag("fastest", false);
  std::string* url = flags.stringFlag("url", defaultDelayTestURL());
  int* timeout = flags.intFlag("timeout", kDefaultDelayTimeoutMs);
  TRY(flags.parse(args));
  // --url or --timeout given without --fastest ends here with the usage text.
  if (!*fastest) return Error::make("用法: tarvelnost-cli use --fastest [--group 组]");
  // A positional word left after the options would name a node, which conflicts with picking the
  // fastest one.
  if (!flags.args().empty()) return Error::make("--fastest 不能与节点同时指定");
  delayOptions o{*url, *timeout};
  TRY(checkDelayOptions(o));

  auto choice = fetchProxyGroup(ctl, *groupFlag, ctx.cfg.SelectorGroup);
  if (!choice) return choice.error();
  if (!choice->passedOver.empty()) noteGroupFallback(choice->passedOver, choice->group.Name);
  const proxy& group = choice->group;
  auto delays = testGroupDelays(ctl, group.Name, o.url, o.timeoutMs);
  if (!delays) return delays.error();
  // An empty name means no member got a usable delay, so the group keeps its current node.
  std::string node = fastestMember(group, *delays);
  if (node.empty()) {
    return Error::make("代理组 " + quote(group.Name) + " 的节点测速全部失败，未切换节点");
  }
  // The selection is made before any bookkeeping, so if it fails nothing in the config changes.
  TRY(selectProxy(ctl, group.Name, node));
  // As with `use`: the switch is done; bookkeeping failures do not undo it.
  ctx.cfg.SelectorGroup = std::string(group.Name);
  (void)ctx.save();
  // In global mode, the GLOBAL group is synced to the newly saved selector group; a failure here
  // is ignored, like a failed save.
  if (currentMode(ctl) == "global") (void)syncGlobalProxy(ctl, ctx.cfg.SelectorGroup);
  printOutside("已切换节点: " + node + "\n");
  return {};
}

Error groupsCommand(commandContext& ctx, const Args& args) {
  const controllerClient ctl = ctx.controller();
  FlagSet flags;
  bool* json = flags.boolFlag("json", false);
  TRY(flags.parse(args));
  std::string body;
  TRY(controllerGET(ctl, "/proxies", &body));
  auto parsed = parseProxies(std::move(body));
  if (!parsed) return parsed.error();
  // An empty dictionary is reported as a core that is not running, not as a list without groups.
  if (parsed->empty()) return Error::make("未读取到代理列表，请确认核心已启动");
  // chosen is the group marked with '*' in text and with "chosen" in JSON; chooseProxyGroup
  // resolves it from the trimmed configured selector name.
  const proxy* chosen = chooseProxyGroup(*parsed, trimSpace(ctx.cfg.SelectorGroup));
  // Numbered: the groups a position selects in `nodes --group N` and
  // `use --group N`. The others (GLOBAL, which `mode global` steers) are
  // shown after them without a number.
  auto groups = userProxyGroups(*parsed);
  auto others = otherSelectableGroups(*parsed);
  // The JSON form returns even when there are no numbered groups, giving only the unnumbered ones
  // or an empty array. The text form below treats that case as an error.
  if (*json) {
    nlohmann::json out = nlohmann::json::array();
    // Numbered groups get their position as index, the others get null; count is the size of each
    // group's member list.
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
    // Each line starts with '*' for the chosen group or a space, then the position in brackets,
    // the name, the type, the current node ('-' when none) and the member count.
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
    // A name that is "global" after trimming and lower-casing gets the note about `mode global`;
    // any other unnumbered group is labelled as not selectable by number.
    out.append(toLower(trimSpace(g->Name)) == "global" ? "  （全局模式使用，随 mode global 切换）\n"
                                                             : "  （不可按序号选择）\n");
  }
  printOutside(out);
  return {};
}

Error logsCommand(commandContext& ctx, const Args& args) {
  FlagSet flags;
  int* count = flags.intFlag("n", 50);
  bool* follow = flags.boolFlag("f", false);
  TRY(flags.parse(args));
  // Zero is allowed. Negative counts are rejected before the cast to size_t, where they would turn
  // into huge values.
  if (*count < 0) return Error::make("行数不能为负数: " + std::to_string(*count));
  bool any = false;
  // Lines pass through printOutside one at a time, and any records whether the callback ran at
  // least once.
  TRY(tailLines(ctx.paths.log, static_cast<size_t>(*count), [&](std::string_view line) {
    any = true;
    printOutside(std::string(line) + "\n");
  }));
  // When no line was printed, a placeholder message is shown instead.
  if (!any) std::printf("暂无日志\n");
  // The flush happens before following, so the tail appears before the wait for new lines.
  std::fflush(stdout);
  if (!*follow) return {};
  return followLines(ctx.paths.log, [](std::string_view line) {
    printOutside(std::string(line) + "\n");
    std::fflush(stdout);
    // Returns false once a write to stdout has failed.
    return !std::ferror(stdout);
  });
}

Error proxyCommand(commandContext& ctx, const Args& args) {
  // Any first word other than "env" goes to the desktop system proxy command, including no words
  // at all.
  if (args.empty() || args[0] != "env") return desktopProxy(ctx, args);
  FlagSet flags;
  bool* unset = flags.boolFlag("unset", false);
  std::string* shell = flags.stringFlag("shell", "sh");
  TRY(flags.parse(Args(args.begin() + 1, args.end())));
  // The text depends only on the configured mixed port, the --shell value and the --unset flag;
  // nothing is asked of the core.
  auto text = proxyEnvLines(ctx.cfg.MixedPort, *shell, *unset);
  if (!text) return text.error();
  std::fwrite(text->data(), 1, text->size(), stdout);
  return {};
}

Error accountCommand(commandContext& ctx, const Args& args) {
  FlagSet flags;
  bool* json = flags.boolFlag("json", false);
  TRY(flags.parse(args));
  // Usage comes from the last stored subscription header, so nothing is fetched. Without a token
  // the command stops before reading it.
  if (ctx.cfg.Token.empty()) return Error::make("请先登录: tarvelnost-cli login <邮箱> [密码]");
  planUsage u = parseUsageHeader(ctx.cfg.LastSubscriptionHeader);
  // known tells a header that was never stored apart from one that parsed to zeros; traffic
  // figures are shown only when it is set.
  bool known = !trimSpace(ctx.cfg.LastSubscriptionHeader).empty();
  int64_t used = u.upload + u.download;
  std::optional<double> percent;
  // A percentage is computed only for a positive total: 5 GiB used of 20 GiB gives 25.0. A total
  // of 0 or less leaves it empty and is shown as unlimited.
  if (u.total > 0) percent = static_cast<double>(used) * 100.0 / static_cast<double>(u.total);
  std::optional<int64_t> daysLeft;
  if (u.expire) {
    int64_t left = *u.expire - sys().now();
    // Days are rounded up. 90000 seconds left gives (90000+86399)/86400 = 2, exactly 86400 gives
    // 1, and an expiry now or in the past gives 0.
    daysLeft = left <= 0 ? 0 : (left + 86399) / 86400;
  }
  if (*json) {
    // Turns an empty optional into JSON null and a filled one into its value.
    auto orNull = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json out = {
        {"email", ctx.cfg.Email},
        {"plan", ctx.cfg.PlanName.empty() ? nlohmann::json(nullptr) : nlohmann::json(ctx.cfg.PlanName)},
        {"upload", known ? nlohmann::json(u.upload) : nlohmann::json(nullptr)},
        {"download", known ? nlohmann::json(u.download) : nlohmann::json(nullptr)},
        {"total", known && u.total > 0 ? nlohmann::json(u.total) : nlohmann::json(nullptr)},
        {"expire", orNull(u.expire)},
        {"used_percent", percent ? nlohmann::json(roundToTenths(*percent)) : nlohmann::json(nullptr)},
        {"days_left", orNull(daysLeft)}};
    printJSON(out);
    printPlanWarnings(ctx.cfg.LastSubscriptionHeader);
    return {};
  }
  std::printf("账号: %s\n", ctx.cfg.Email.c_str());
  std::printf("套餐: %s\n",
              ctx.cfg.PlanName.empty() ? "未知" : sanitizeForTerminal(ctx.cfg.PlanName).c_str());
  // Without a stored header the output ends here, and no plan warnings are printed.
  if (!known) {
    std::printf("流量: 暂无数据，执行 tarvelnost-cli update 后可查看\n");
    return {};
  }
  std::string traffic = "已用流量: " + gib(used);
  if (u.total > 0) {
    char pct[32];
    // percent is filled in this branch, because it was computed for every positive total.
    std::snprintf(pct, sizeof pct, "%.1f%%", *percent);
    traffic += " / " + gib(u.total) + " (" + pct + ")";
  } else {
    traffic += " / 不限量";
  }
  std::printf("%s\n", traffic.c_str());
  if (u.expire) {
    // daysLeft is set whenever expire is, so both are present here.
    std::printf("到期时间: %s (剩余 %lld 天)\n", localDate(*u.expire).c_str(),
                static_cast<long long>(*daysLeft));
  } else {
    std::printf("到期时间: 不限期\n");
  }
  printPlanWarnings(ctx.cfg.LastSubscriptionHeader);
  return {};
}

Error statusCommand(commandContext& ctx, const Args& args) {
  const controllerClient ctl = ctx.controller();
  // Only the exact word selects the JSON form; other words stay ignored.
  if (args.empty() || args[0] != "--json") return status(ctx, {});
  // running requires the recorded PID to be a core process started on this data directory's
  // runtime profile; pid is reported only in that case.
  bool running = isCoreProcess(recordedPid(ctx.cfg.CorePID), ctx.paths.runtimeProfile);
  nlohmann::json out = {
      {"running", running},
      {"pid", running ? nlohmann::json(ctx.cfg.CorePID) : nlohmann::json(nullptr)},
      {"controller", controllerURL(ctl)},
      {"ui", uiURL(ctl)},
      {"mixed_port", ctx.cfg.MixedPort},
      {"tun", {{"enabled", ctx.systemTunEnabled()}, {"ready", false}}},
      {"account", ctx.cfg.Email.empty() ? nlohmann::json(nullptr) : nlohmann::json(ctx.cfg.Email)},
      {"plan", ctx.cfg.PlanName.empty() ? nlohmann::json(nullptr) : nlohmann::json(ctx.cfg.PlanName)},
      {"node", nullptr},
      {"mode", nullptr}};
  // mode and node stay null and tun.ready stays false unless /configs answers, so an unreachable
  // controller still yields the full JSON object.
  std::string body;
  if (!controllerGETRecord(ctl, "/configs", &body)) {
    nlohmann::json cfg;
    // The body is parsed only when it is within the JSON limits, and parsing never throws; bad
    // input leaves cfg a non-object, so no field is set from it.
    if (!checkJSONLimits(body)) cfg = nlohmann::json::parse(body, nullptr, false);
    if (cfg.is_object()) {
      if (auto m = cfg.find("mode"); m != cfg.end() && m->is_string()) {
        out["mode"] = toLower(trimSpace(m->get<std::string>()));
      }
      if (auto t = cfg.find("tun"); t != cfg.end() && t->is_object()) {
        auto e = t->find("enable");
        // tun.ready is true only when the running core's tun.enable is the boolean true, whereas
        // tun.enabled comes from ctx.systemTunEnabled().
        out["tun"]["ready"] = e != t->end() && e->is_boolean() && e->get<bool>();
      }
    }
    // node is the current member of the group fetchProxyGroup resolves from the configured
    // selector; an error or an empty selection leaves it null.
    auto choice = fetchProxyGroup(ctl, "", ctx.cfg.SelectorGroup);
    if (choice && !choice->group.Now.empty()) out["node"] = std::string(choice->group.Now);
  }
  printJSON(out);
  return {};
}

void warnIfMixedPortHeld(const commandContext& ctx) {
  // A port of 0 or below is skipped. Otherwise the warning is printed only when the proxy greeting
  // gets no answer within kMixedPortProbeMs.
  const int port = ctx.cfg.MixedPort;
  // A profile without a mixed port has nothing to check.
  if (port <= 0 || mixedPortAnswers(port, kMixedPortProbeMs)) return;
  std::string line = "警告: 代理端口 127.0.0.1:" + std::to_string(port) +
                     " 不可用（可能被其他程序占用），核心和控制接口照常运行";
  // If mixedPortFailureLine finds a matching core log line, it is appended to the warning, and
  // printOutside strips its control characters.
  std::string why = mixedPortFailureLine(ctx.paths.log, port);
  if (!why.empty()) line += "；核心日志: " + why;
  printOutside(line + "\n");
  std::fflush(stdout);
}

Error reloadRunningCore(commandContext& ctx) {
  // The core to reload is whichever runs this data directory's runtime
  // profile on the configured controller address: the one `start`
  // recorded, or the system service's, which records nothing. Its command
  // line says so; a reply on the address alone could be another data
  // directory's core.
  // With none (or none answering) the update stands and succeeds.
  auto none = [] {
    std::printf("没有找到运行中的核心，新订阅将在核心下次启动时生效\n");
    return Error();
  };
  // The recorded PID is checked first. Only when it does not belong to this data directory's core
  // is the configured controller address searched for one.
  const bool recorded = isCoreProcess(recordedPid(ctx.cfg.CorePID), ctx.paths.runtimeProfile);
  if (!recorded && findCoreOnController(ctx.paths.runtimeProfile, ctx.cfg.Controller) == 0) return none();
  const controllerClient ctl = ctx.controller();
  auto failed = [](const Error& cause) { return Error::wrap("订阅已更新，但运行中的核心未能载入", cause); };
  // The new runtime profile keeps the TUN state the running core has, so
  // the reload neither takes over nor releases the system's traffic.
  std::string body;
  if (Error err = controllerGETRecord(ctl, "/configs", &body)) {
    // An unreachable controller counts as no core, and the update succeeds. Any other failure is
    // reported as a failed reload of an update that still stands.
    if (!err.is(ErrorKind::controllerUnavailable)) return failed(err);
    return none();
  }
  if (Error err = checkJSONLimits(body)) return failed(err);
  bool tunOn = false;
  // Parsing never throws; malformed or unexpected JSON leaves tunOn false.
  nlohmann::json running = nlohmann::json::parse(body, nullptr, false);
  if (running.is_object()) {
    if (auto t = running.find("tun"); t != running.end() && t->is_object()) {
      auto e = t->find("enable");
      tunOn = e != t->end() && e->is_boolean() && e->get<bool>();
    }
  }
  // The runtime files are rewritten before the PUT, so the path the core is told to load already
  // holds the new profile.
  if (Error err = prepareRuntimeFiles(ctx, tunOn)) return failed(err);
  // The core takes only an absolute path (the data directory may be given
  // relative to the working directory).
  if (Error err = controllerPUT(ctl, "/configs?force=true", {{"path", pathAbs(ctx.paths.runtimeProfile)}})) {
    return failed(err);
  }
  std::printf("运行中的核心已载入新订阅\n");
  return {};
}

}  // namespace tarvelnost
