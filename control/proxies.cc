#include "control/proxies.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "control/controller.h"
#include "util/flags.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// The reply of GET /proxies is large (thousands of proxies, each with a
// latency history and fields we never read), and `nodes`, `use` and
// `status` fetch it on every run. A SAX pass over the reply, decoded in
// place, builds only the five fields we read as views into it: several
// times faster than a DOM of the whole reply, and the little memory it
// touches matters as much as the parsing (every fresh page costs a fault).
class ProxiesHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ProxiesHandler> {
 public:
  explicit ProxiesHandler(proxyDictionary& out) : out_(out) {}

  const std::string& failure() const { return failure_; }

  bool Null() {
    switch (target()) {
      case Target::entry: entry(); break;           // a null entry is an empty proxy
      case Target::member: current_->All.emplace_back(); break;
      case Target::historyItem: current_->History.emplace_back(); break;
      default: break;                               // null leaves a field as it was
    }
    return true;
  }
  bool Bool(bool) { return scalar("bool"); }
  bool Int(int v) { return integer(v); }
  bool Uint(unsigned v) { return integer(v); }
  bool Int64(int64_t v) { return integer(v); }
  bool Uint64(uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar("number");
    return integer(static_cast<int64_t>(v));
  }
  bool Double(double) { return scalar("number"); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    switch (target()) {
      case Target::name: current_->Name = {s, n}; return true;
      case Target::type: current_->Type = {s, n}; return true;
      case Target::now: current_->Now = {s, n}; return true;
      case Target::member: current_->All.emplace_back(s, n); return true;
      default: return scalar("string");
    }
  }
  bool StartObject() {
    switch (target()) {
      case Target::root: return push(Scope::root);
      case Target::dictionary: return push(Scope::dictionary);
      case Target::entry: entry(); return push(Scope::entry);
      case Target::historyItem: current_->History.emplace_back(); return push(Scope::historyItem);
      case Target::skip: return push(Scope::skip);
      default: return mismatch("object");
    }
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view key(s, n);
    switch (scopes_.back()) {
      case Scope::root: pending_ = key == "proxies" ? Target::dictionary : Target::skip; break;
      case Scope::dictionary: key_ = key; pending_ = Target::entry; break;
      case Scope::entry:
        pending_ = key == "name"      ? Target::name
                   : key == "type"    ? Target::type
                   : key == "now"     ? Target::now
                   : key == "all"     ? Target::all
                   : key == "history" ? Target::history
                                      : Target::skip;
        break;
      case Scope::historyItem: pending_ = key == "delay" ? Target::delay : Target::skip; break;
      default: pending_ = Target::skip; break;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return pop(); }
  bool StartArray() {
    switch (target()) {
      case Target::all: current_->All.clear(); return push(Scope::all);
      case Target::history: current_->History.clear(); return push(Scope::history);
      case Target::skip: return push(Scope::skip);
      default: return mismatch("array");
    }
  }
  bool EndArray(rapidjson::SizeType) { return pop(); }

 private:
  // Where the value being read goes.
  enum class Target { root, dictionary, entry, name, type, now, all, member, history,
                      historyItem, delay, skip };
  // The container the reader is inside.
  enum class Scope { root, dictionary, entry, all, history, historyItem, skip };

  Target target() const {
    if (scopes_.empty()) return Target::root;
    switch (scopes_.back()) {
      case Scope::all: return Target::member;
      case Scope::history: return Target::historyItem;
      case Scope::skip: return Target::skip;
      default: return pending_;
    }
  }
  bool push(Scope s) {
    scopes_.push_back(s);
    return true;
  }
  bool pop() {
    scopes_.pop_back();
    return true;
  }
  void entry() { current_ = &out_.insert(key_); }
  bool integer(int64_t v) {
    if (target() == Target::delay) {
      current_->History.back().Delay = v;
      return true;
    }
    return scalar("number");
  }
  bool scalar(const char* kind) { return target() == Target::skip || mismatch(kind); }
  bool mismatch(const char* kind) {
    static const char* const kFields[] = {"", "proxies", "proxies", "name", "type", "now",
                                          "all", "all", "history", "history", "delay", ""};
    static const char* const kTypes[] = {"object", "map", "proxy", "string", "string",
                                         "string", "list", "string", "list", "object",
                                         "integer", ""};
    int t = static_cast<int>(target());
    std::string into = *kFields[t] ? std::string("field ") + kFields[t] : "value";
    failure_ = std::string("json: cannot unmarshal ") + kind + " into " + into + " of type " +
               kTypes[t];
    return false;
  }

  proxyDictionary& out_;
  std::vector<Scope> scopes_;
  Target pending_ = Target::skip;
  std::string_view key_;
  proxy* current_ = nullptr;
  std::string failure_;
};

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A whole decimal integer with an optional sign, in the 64-bit range.
std::optional<int64_t> parseDecimal(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string proxiesPath(std::string_view group) { return "/proxies/" + escapePathSegment(group); }

// One labelled line: the label, one space, the value (a name from the
// controller, so made safe for the terminal).
void printLine(std::string_view label, std::string_view value) {
  std::string line(label);
  line.append(" ").append(sanitizeForTerminal(value)).append("\n");
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

const proxy* proxyDictionary::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

proxy& proxyDictionary::insert(std::string_view name, proxy p) {
  proxy& slot = entries_[name];
  slot = std::move(p);
  return slot;
}

Result<proxyDictionary> parseProxies(std::string body) {
  proxyDictionary out;
  // (Not trimSpace: that would copy the whole reply.)
  if (body.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return out;
  // In-place decoding ends at a NUL byte, which JSON never holds raw.
  if (body.find('\0') != std::string::npos) return Error::make("json: invalid character '\\x00'");
  auto text = std::make_unique<std::string>(std::move(body));
  ProxiesHandler handler(out);
  rapidjson::InsituStringStream stream(text->data());
  rapidjson::Reader reader;
  // Iterative parsing keeps its nesting on the heap: a reply nested a
  // million levels deep must not overflow the stack.
  rapidjson::ParseResult ok =
      reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(stream, handler);
  if (!ok) {
    if (!handler.failure().empty()) return Error::make(handler.failure());
    return Error::make(std::string("json: ") + rapidjson::GetParseError_En(ok.Code()) +
                       " (offset " + std::to_string(ok.Offset()) + ")");
  }
  out.keep(std::move(text));
  return out;
}

bool isSelectableGroup(const proxy* p) {
  if (!p || p->All.empty()) return false;
  std::string type = toLower(p->Type);
  for (const char* kind : {"selector", "urltest", "fallback", "loadbalance"}) {
    if (type.find(kind) != std::string::npos) return true;
  }
  return false;
}

bool isUserProxyGroup(std::string_view name, const proxy* p) {
  if (!isSelectableGroup(p)) return false;
  std::string tested = trimSpace(name);
  if (tested.empty()) tested = trimSpace(p->Name);
  tested = toUpperASCII(tested);
  return tested != "GLOBAL" && tested != "DIRECT" && tested != "REJECT";
}

bool usableProxyName(std::string_view name) {
  std::string n = toUpperASCII(trimSpace(name));
  return !n.empty() && n != "DIRECT" && n != "REJECT" && n != "REJECT-DROP";
}

bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const proxy* chooseProxyGroup(const proxyDictionary& proxies, std::string_view wanted) {
  auto lookup = [&](std::string_view name) { return proxies.find(name); };
  if (!wanted.empty()) {
    if (const proxy* p = lookup(wanted); isUserProxyGroup(wanted, p)) return p;
  }
  for (const char* name : kPreferredGroupNames) {
    if (const proxy* p = lookup(name); isUserProxyGroup(name, p)) return p;
  }
  // The same profile must always give the same group, so the remaining
  // groups are examined in the order the core's GLOBAL selector lists
  // them, which is the profile's order; groups GLOBAL does not list come
  // after, by name.
  if (const proxy* global = lookup("GLOBAL")) {
    for (std::string_view name : global->All) {
      if (const proxy* p = lookup(name); isUserProxyGroup(name, p)) return p;
    }
  }
  const std::string_view* best = nullptr;
  const proxy* found = nullptr;
  for (const auto& [name, p] : proxies) {
    if ((!best || name < *best) && isUserProxyGroup(name, &p)) {
      best = &name;
      found = &p;
    }
  }
  return found;
}

Result<proxyGroupChoice> fetchProxyGroup(commandContext& ctx, std::string_view wanted) {
  std::string body;
  TRY(controllerGET(ctx, "/proxies", &body));
  auto parsed = parseProxies(std::move(body));
  if (!parsed) return parsed.error();
  if (parsed->empty()) return Error::make("未读取到代理列表，请确认核心已启动");
  std::string name = trimSpace(wanted);
  if (name.empty()) name = trimSpace(ctx.cfg.SelectorGroup);
  const proxy* group = chooseProxyGroup(*parsed, name);
  if (!group) return Error::make("没有找到可切换的代理组");
  proxyGroupChoice choice{{}, *group};
  choice.proxies = std::move(*parsed);
  return choice;
}

std::string currentMode(commandContext& ctx) {
  std::string body;
  if (controllerGET(ctx, "/configs", &body)) return {};
  if (trimSpace(body).empty()) return {};
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return {};
  auto it = reply.find("mode");
  if (it == reply.end() || !it->is_string()) return {};
  return toLower(trimSpace(it->get<std::string>()));
}

std::string preferredGlobalTarget(const proxy& group, const proxy& global) {
  auto candidate = [&](std::string_view name) {
    return usableProxyName(name) && contains(global.All, name);
  };
  if (candidate(group.Now)) return std::string(group.Now);
  if (candidate(group.Name)) return std::string(group.Name);
  for (std::string_view member : group.All) {
    if (candidate(member)) return std::string(member);
  }
  return {};
}

Result<std::string> syncGlobalProxy(commandContext& ctx) {
  auto choice = fetchProxyGroup(ctx, "");
  if (!choice) return choice.error();
  const proxy* global = choice->proxies.find("GLOBAL");
  if (!isSelectableGroup(global)) return std::string();
  std::string target = preferredGlobalTarget(choice->group, *global);
  if (target.empty()) return target;
  TRY(controllerPUT(ctx, proxiesPath(global->Name), {{"name", target}}));
  return target;
}

Error printCurrentProxy(commandContext& ctx) {
  auto choice = fetchProxyGroup(ctx, "");
  if (choice && !choice->group.Now.empty()) printLine("当前节点:", choice->group.Now);
  return {};
}

std::string formatNodeList(const proxy& group, const proxyDictionary& proxies) {
  // Every name comes from the controller and reaches the terminal.
  std::string out = "代理组: ";
  out.append(sanitizeForTerminal(group.Name)).append("\n");
  if (!group.Now.empty()) out.append("当前节点: ").append(sanitizeForTerminal(group.Now)).append("\n");
  int64_t number = 0;
  for (std::string_view member : group.All) {
    ++number;
    std::string delay = "-";
    const proxy* p = proxies.find(member);
    if (p && p->HistoryDelay() >= 1) delay = std::to_string(p->HistoryDelay()) + "ms";
    out.append(member == group.Now ? "*" : " ").append(" [").append(std::to_string(number));
    out.append("] ").append(sanitizeForTerminal(member)).append("  ").append(delay).append("\n");
  }
  return out;
}

Error nodes(commandContext& ctx, const Args& args) {
  // Only the exact two-word form selects a group; nothing else is parsed.
  std::string wanted;
  if (args.size() >= 2 && args[0] == "--group") wanted = args[1];
  auto choice = fetchProxyGroup(ctx, wanted);
  if (!choice) return choice.error();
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
  auto choice = fetchProxyGroup(ctx, *groupFlag);
  if (!choice) return choice.error();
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
  TRY(controllerPUT(ctx, proxiesPath(group.Name), {{"name", node}}));

  // The controller has accepted the switch: what follows is bookkeeping
  // whose failure must not turn the command into a failure.
  ctx.cfg.SelectorGroup = std::string(group.Name);
  (void)ctx.save();
  if (currentMode(ctx) == "global") (void)syncGlobalProxy(ctx);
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
  TRY(controllerPATCH(ctx, "/configs", {{"mode", global ? "global" : "rule"}}));
  if (!global) {
    printLine("已切换到智能模式");
    return {};
  }
  auto selected = syncGlobalProxy(ctx);
  if (selected && !selected->empty()) printLine("全局模式节点:", *selected);
  printLine("已切换到全局模式");
  return {};
}

}  // namespace tarvelnost
