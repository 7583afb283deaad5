/*
 * Turns the download's usage and refresh-interval headers into numbers, and usage into warning
 * lines. Both parsers go through wholeNumber, so fractional and negative values are handled alike.
 * planWarnings works only on a parsed planUsage and a clock value passed in by the caller.
 */
#include "provider/usage.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>

#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

constexpr int64_t kDaySeconds = 86400;

// The whole number a header value gives: digits, optionally followed by a
// fractional part, which is dropped; nullopt for anything else.
std::optional<int64_t> wholeNumber(std::string value) {
  // Cuts at the first dot: "1073741824.5" becomes 1073741824, while ".5" becomes empty and is
  // rejected.
  if (size_t dot = value.find('.'); dot != std::string::npos) value.resize(dot);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars accepts a leading minus, hence n < 0; the end-pointer test rejects trailing text
  // such as "12GB".
  if (ec != std::errc() || ptr != value.data() + value.size() || value.empty() || n < 0) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

planUsage parseUsageHeader(std::string_view header) {
  planUsage out;
  size_t start = 0;
  // The <= lets a last part without a closing ';' be read; after it start is size()+1 and the loop
  // stops. An empty header gives one empty part, skipped for lack of '='.
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string part = trimSpace(header.substr(start, end - start));
    start = end + 1;
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = toLower(trimSpace(part.substr(0, eq)));
    // Some panels send fractional byte counts; the whole part is kept.
    std::optional<int64_t> number = wholeNumber(trimSpace(part.substr(eq + 1)));
    if (!number) continue;
    const int64_t n = *number;
    if (key == "upload") out.upload = n;
    else if (key == "download") out.download = n;
    else if (key == "total") out.total = n;
    else if (key == "expire") out.expire = n > 0 ? std::optional<int64_t>(n) : std::nullopt;
  }
  return out;
}

std::vector<std::string> planWarnings(const planUsage& usage, int64_t now) {
  std::vector<std::string> lines;
  if (usage.total > 0) {
    // 128-bit: a panel's byte counts times 100 may not fit in 64 bits.
    using wide = unsigned __int128;
    const wide used = static_cast<wide>(usage.upload) + static_cast<wide>(usage.download);
    const wide total = static_cast<wide>(usage.total);
    // Compared by multiplying, not dividing: with total 100, used 89 gives 8900 < 9000 and no
    // warning, while used 90 warns.
    if (used * 100 >= total * kTrafficWarnPercent) {
      const wide percent = used * 100 / total;
      const double left =
          used >= total ? 0.0 : static_cast<double>(total - used) / (1024.0 * 1024 * 1024);
      char buf[128];
      std::snprintf(buf, sizeof buf, "警告: 流量已用 %llu%%（剩余 %.1f GiB）",
                    static_cast<unsigned long long>(percent), left);
      lines.emplace_back(buf);
    }
  }
  if (usage.expire) {
    const int64_t left = *usage.expire - now;
    const std::string date = localTimeText(*usage.expire, "%Y-%m-%d");
    if (left <= 0) {
      lines.push_back("警告: 套餐已于 " + date + " 到期");
    } else if (const int64_t days = (left + kDaySeconds - 1) / kDaySeconds; days <= kExpiryWarnDays) {
      lines.push_back("警告: 套餐将于 " + date + " 到期（剩 " + std::to_string(days) + " 天）");
    }
  }
  return lines;
}

std::optional<int64_t> parseUpdateIntervalHeader(std::string_view header) {
  std::optional<int64_t> hours = wholeNumber(trimSpace(header));
  // The fraction is dropped first, so "0.5" becomes 0 and counts as absent.
  if (!hours || *hours < 1) return std::nullopt;
  return hours;
}

}  // namespace tarvelnost
