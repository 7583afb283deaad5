// The proxies and groups of the running core as GET /proxies reports them,
// and the full reader of that reply: every entry, with the five fields the
// commands read, as views into the reply the dictionary keeps.
#ifndef TARVELNOST_CONTROL_PROXY_DICTIONARY_H_
#define TARVELNOST_CONTROL_PROXY_DICTIONARY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

// One latency test of a proxy ("delay" in milliseconds; below 1 is no result).
struct proxyDelayItem {
  int64_t Delay = 0;  // "delay"
};

// One proxy or proxy group as the controller reports it. The texts are
// views: into the reply held by the proxyDictionary the record came from,
// so a record must not outlive its dictionary.
struct proxy {
  std::string_view Name;                // "name"
  std::string_view Type;                // "type": the core's type name
  std::string_view Now;                 // "now": a group's selected member
  std::vector<std::string_view> All;    // "all": a group's members, in order
  std::vector<proxyDelayItem> History;  // "history": the last entry is the latest

  // The delay of the latest test, 0 when there is none.
  int64_t HistoryDelay() const { return History.empty() ? 0 : History.back().Delay; }
};

// The "proxies" member of GET /proxies: every proxy and group by name. The
// reply is large (thousands of proxies) and read on every `nodes`, `use`
// and `status`, so its texts are not copied: the dictionary keeps the
// decoded reply and its records point into it. Moving the dictionary keeps
// every view valid.
class proxyDictionary {
 public:
  using Map = std::unordered_map<std::string_view, proxy>;

  // The entry under `name`, or nullptr.
  const proxy* find(std::string_view name) const;
  proxy* find(std::string_view name);
  // Adds or replaces the entry under `name`. The texts must stay valid as
  // long as the dictionary (literals, or the reply it keeps).
  proxy& insert(std::string_view name, proxy p = {});
  // Room for `n` entries, so that filling the dictionary does not rehash.
  void reserve(size_t n) { entries_.reserve(n); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

  // Takes ownership of a text the records point into (in addition to
  // those already kept).
  void keep(std::unique_ptr<std::string> text) { texts_.push_back(std::move(text)); }

 private:
  std::vector<std::unique_ptr<std::string>> texts_;
  Map entries_;
};

// Decodes a GET /proxies reply (consumed: it is decoded in place and kept
// by the dictionary), keeping only the fields above. An empty or
// all-white-space body gives an empty dictionary; malformed JSON or a field
// of the wrong type is an error ("json: ...").
Result<proxyDictionary> parseProxies(std::string body);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_PROXY_DICTIONARY_H_
