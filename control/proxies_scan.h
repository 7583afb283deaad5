// The quick readers of GET /proxies: a scan that checks the whole reply
// but decodes only what a command reads about one group, on a whole reply
// or on one arriving in pieces. Whatever the scan cannot vouch for is left
// to the full reader (proxy_dictionary.h), which then decides.
#ifndef TARVELNOST_CONTROL_PROXIES_SCAN_H_
#define TARVELNOST_CONTROL_PROXIES_SCAN_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/proxy_dictionary.h"
#include "util/error.h"

namespace tarvelnost {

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

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_PROXIES_SCAN_H_
