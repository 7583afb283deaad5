/*
 * Decodes the GET /proxies reply with a rapidjson SAX pass over text decoded in place, so every
 * name, type, current member and member name becomes a view into that text. ProxiesHandler keeps a
 * stack of the containers it is inside, and each key sets `pending_` for the value that follows.
 * For each value event, target() combines the two to decide which field of the current record it
 * fills, whether it is skipped, or whether it is a type mismatch. parseProxies owns the text and
 * hands it to the dictionary only after a successful parse.
 */
#include "control/proxy_dictionary.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <limits>
#include <memory>

#include "control/reply_text.h"
#include "util/json_limits.h"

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

  // A null entry inserts an empty record, and a null inside "all" or "history" still adds an empty
  // slot, so the lists keep their positions.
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
  // A value above the int64 range counts as a plain number, so under "delay" it fails as "cannot
  // unmarshal number into field delay of type integer".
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
  // Each object under "proxies" inserts its record before its fields are read. A name that repeats
  // replaces the earlier record.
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
  // Keys inside arrays or skipped objects never select a field. Only the five read keys, and
  // "delay" inside a history item, avoid Target::skip.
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
      // Clearing first means a repeated "all" or "history" key replaces the list instead of adding
      // to it.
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

  // Array elements have no key, so the array's own scope decides their target. Inside a skipped
  // container everything is skipped, whatever its keys.
  Target target() const {
    if (scopes_.empty()) return Target::root;
    switch (scopes_.back()) {
      case Scope::all: return Target::member;
      case Scope::history: return Target::historyItem;
      case Scope::skip: return Target::skip;
      default: return pending_;
    }
  }
  // The handler's own depth cap sets `failure_`, so parseError reports the nesting message rather
  // than rapidjson's generic termination error.
  bool push(Scope s) {
    if (scopes_.size() >= kMaxJSONDepth) {
      failure_ = "json: JSON 嵌套超过 " + std::to_string(kMaxJSONDepth) + " 层";
      return false;
    }
    scopes_.push_back(s);
    return true;
  }
  bool pop() {
    scopes_.pop_back();
    return true;
  }
  // `current_` points into the map. unordered_map keeps references valid across rehashing, so
  // later inserts do not invalidate it.
  void entry() { current_ = &out_.insert(key_); }
  // A "delay" target only arises inside a history item, and StartObject has already appended that
  // item, so back() exists.
  bool integer(int64_t v) {
    if (target() == Target::delay) {
      current_->History.back().Delay = v;
      return true;
    }
    return scalar("number");
  }
  // Scalars under unread keys are accepted. Anywhere else they end the parse.
  bool scalar(const char* kind) { return target() == Target::skip || mismatch(kind); }
  // Both tables have one entry per Target, in declaration order. For example, a number under
  // "name" gives index 3: "json: cannot unmarshal number into field name of type string".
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

// When the handler stops the parse, rapidjson only reports termination, so the handler's own
// message takes precedence.
Error parseError(const ProxiesHandler& handler, const rapidjson::ParseResult& ok) {
  if (!handler.failure().empty()) return Error::make(handler.failure());
  return Error::make(std::string("json: ") + rapidjson::GetParseError_En(ok.Code()) + " (offset " +
                     std::to_string(ok.Offset()) + ")");
}

}  // namespace

const proxy* proxyDictionary::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

proxy* proxyDictionary::find(std::string_view name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// operator[] creates the slot if needed. Assigning then replaces any earlier record under the same
// name in place.
proxy& proxyDictionary::insert(std::string_view name, proxy p) {
  proxy& slot = entries_[name];
  slot = std::move(p);
  return slot;
}

Result<proxyDictionary> parseProxies(std::string body) {
  proxyDictionary out;
  // A blank body is accepted as an empty dictionary before the NUL check.
  if (blankBody(body)) return out;
  TRY(rejectNul(body));
  // The text sits on the heap so its bytes keep their address when ownership passes to the
  // dictionary. A moved short string could otherwise relocate its characters and leave every view
  // dangling.
  auto text = std::make_unique<std::string>(std::move(body));
  ProxiesHandler handler(out);
  rapidjson::InsituStringStream stream(text->data());
  rapidjson::Reader reader;
  // Iterative parsing keeps its nesting on the heap: a reply nested a
  // million levels deep must not overflow the stack.
  rapidjson::ParseResult ok =
      reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(stream, handler);
  if (!ok) return parseError(handler, ok);
  // The text is kept only on success. On failure it is freed together with the partial dictionary.
  out.keep(std::move(text));
  return out;
}

}  // namespace tarvelnost
