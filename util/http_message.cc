/*
 * Looks up reply header fields by lowercasing both names and returning the first matching pair's
 * value.
 */
#include "util/http_message.h"

#include "util/strings.h"

namespace tarvelnost {

std::string HttpResponse::header(std::string_view name) const {
  std::string wanted = toLower(name);
  for (const auto& [key, value] : headers) {
    if (toLower(key) == wanted) return value;
  }
  return {};
}

}  // namespace tarvelnost
