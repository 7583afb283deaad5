#include "provider/usage.h"

#include <charconv>
#include <string>

#include "util/strings.h"

namespace tarvelnost {

planUsage parseUsageHeader(std::string_view header) {
  planUsage out;
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string part = trimSpace(header.substr(start, end - start));
    start = end + 1;
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = toLower(trimSpace(part.substr(0, eq)));
    std::string value = trimSpace(part.substr(eq + 1));
    // Some panels send fractional byte counts; the whole part is kept.
    if (size_t dot = value.find('.'); dot != std::string::npos) value.resize(dot);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || ptr != value.data() + value.size() || value.empty() || n < 0) continue;
    if (key == "upload") out.upload = n;
    else if (key == "download") out.download = n;
    else if (key == "total") out.total = n;
    else if (key == "expire") out.expire = n > 0 ? std::optional<int64_t>(n) : std::nullopt;
  }
  return out;
}

}  // namespace tarvelnost
