// Records of the proxies and groups the controller reports, made from
// literals for tests of the readers, the group choice and the listing.
#ifndef TARVELNOST_TESTS_SUPPORT_PROXY_RECORDS_H_
#define TARVELNOST_TESTS_SUPPORT_PROXY_RECORDS_H_

#include <string_view>
#include <utility>
#include <vector>

#include "control/proxy_dictionary.h"

namespace tarvelnost::testing {

// A record of literals (views into static text, as the records allow).
inline proxy group(std::string_view name, std::string_view type, std::vector<std::string_view> all,
                   std::string_view now = {}) {
  proxy p;
  p.Name = name;
  p.Type = type;
  p.All = std::move(all);
  p.Now = now;
  return p;
}

// A dictionary with each record under its own name.
inline proxyDictionary dictionaryOf(std::vector<proxy> entries) {
  proxyDictionary d;
  for (auto& p : entries) d.insert(p.Name, std::move(p));
  return d;
}

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_SUPPORT_PROXY_RECORDS_H_
