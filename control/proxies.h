// Proxy groups and node switching: which group of the running profile is
// the user's main group, selecting a member, and keeping the core's GLOBAL
// selector aligned with the chosen node.
#ifndef TARVELNOST_CONTROL_PROXIES_H_
#define TARVELNOST_CONTROL_PROXIES_H_

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "control/controller.h"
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

// The main group's names the user is likely to mean, most likely first.
inline constexpr const char* kPreferredGroupNames[] = {
    "节点选择", "🚀 节点选择", "Proxy", "PROXY", "代理", "Auto", "自动选择"};

// Decodes a GET /proxies reply (consumed: it is decoded in place and kept
// by the dictionary), keeping only the fields above. An empty or
// all-white-space body gives an empty dictionary; malformed JSON or a field
// of the wrong type is an error ("json: ...").
Result<proxyDictionary> parseProxies(std::string body);
// The same checks and errors, but keeping only what a command reads about
// the group chooseProxyGroup picks with `wanted`: that group, its members
// (their name, type, current member and latest test only: History holds at
// most one entry) and GLOBAL. Choosing again with `wanted` on the result
// gives the same group. Other groups are left out, and a reply with entries
// but no group to choose keeps one entry, so that it is not empty. Several
// times faster than parseProxies on a large reply: member lists are only
// checked, and only the two that are read are decoded.
Result<proxyDictionary> parseProxiesFor(std::string body, std::string_view wanted);

// parseProxiesFor on a reply that arrives in pieces (of any size, in
// order), without holding the whole reply: only GLOBAL's member list, the
// wanted group's, the preferred names' and, until one of those shows up,
// the others are kept. finish() gives what parseProxiesFor gives on the
// whole reply, or nullopt when the reply must be read whole after all
// (anything the quick scan leaves to the full reader, errors included, or
// a choice that falls on a group whose list was not kept).
class proxiesStreamReader {
 public:
  explicit proxiesStreamReader(std::string_view wanted);
  ~proxiesStreamReader();
  proxiesStreamReader(const proxiesStreamReader&) = delete;
  proxiesStreamReader& operator=(const proxiesStreamReader&) = delete;

  void feed(std::string_view piece);
  std::optional<proxyDictionary> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A group with members whose type is a selector, URL-test, fallback or
// load-balance type (any case). `p` may be null.
bool isSelectableGroup(const proxy* p);
// A selectable group not named GLOBAL, DIRECT or REJECT. `name` is tested
// (trimmed, any case); when it is blank, the proxy's own Name is.
bool isUserProxyGroup(std::string_view name, const proxy* p);
// A name the GLOBAL selector may be pointed at: not blank, not DIRECT,
// REJECT or REJECT-DROP (trimmed, any case).
bool usableProxyName(std::string_view name);
// Exact (case-sensitive, untrimmed) membership.
bool contains(const std::vector<std::string_view>& names, std::string_view name);

// The main group: the wanted group when it is a user group, else the first
// preferred name that is one, else the first user group in the order the
// GLOBAL group lists them (the profile's order), then any other by name.
// nullptr when no group qualifies. The pointer is into `proxies`.
const proxy* chooseProxyGroup(const proxyDictionary& proxies, std::string_view wanted);

// The proxy dictionary and the main group chosen from it.
struct proxyGroupChoice {
  proxyDictionary proxies;
  proxy group;
  // The `wanted` name (trimmed) when it named no user group and `group` is
  // the fallback; empty otherwise.
  std::string passedOver;
};
// GET /proxies and chooseProxyGroup with `wanted`, else `remembered` (the
// record's SelectorGroup). A `wanted` of decimal digits that is no user
// group's name is a position (resolveGroupWord). Errors: the controller's,
// "未读取到代理列表，请确认核心已启动", the position's range error,
// "没有找到可切换的代理组".
Result<proxyGroupChoice> fetchProxyGroup(const controllerClient& ctl, std::string_view wanted,
                                         std::string_view remembered);

// The core's mode in lower case; empty when it cannot be read.
std::string currentMode(const controllerClient& ctl);
// What GLOBAL should select for `group`: its current member, else the group
// itself, else its first member that GLOBAL lists; never DIRECT/REJECT.
// Empty when none of them is in GLOBAL.
std::string preferredGlobalTarget(const proxy& group, const proxy& global);
// PUT /proxies/<group> selecting `member`.
Error selectProxy(const controllerClient& ctl, std::string_view group, std::string_view member);
// Points the core's GLOBAL selector at preferredGlobalTarget of the main
// group. Returns the name selected, empty when nothing was selected.
Result<std::string> syncGlobalProxy(const controllerClient& ctl, std::string_view remembered);

// The listing `nodes` prints: the group, its current member, and each
// member numbered from 1 with its latest delay ("87ms", or "-" when it has
// none or is missing from `proxies`).
std::string formatNodeList(const proxy& group, const proxyDictionary& proxies);
// The node-list layout with each member's delay text given by `delayText`.
std::string formatNodeListWith(const proxy& group,
                               const std::function<std::string(std::string_view)>& delayText);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_PROXIES_H_
