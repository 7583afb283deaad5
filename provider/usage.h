// The plan usage the provider reports with the subscription download
// ("upload=…; download=…; total=…; expire=…", bytes and Unix seconds).
#ifndef TARVELNOST_PROVIDER_USAGE_H_
#define TARVELNOST_PROVIDER_USAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelnost {

struct planUsage {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;                 // 0: the provider gave no total
  std::optional<int64_t> expire;     // absent or 0: no expiry
};

// Reads the header's key=value pairs (separated by ';', spaces allowed);
// unknown keys and values that are not whole numbers are skipped.
planUsage parseUsageHeader(std::string_view header);

// The share of the total at which the traffic warning starts, in percent,
// and the days before the expiry from which the expiry warning shows.
inline constexpr int kTrafficWarnPercent = 90;
inline constexpr int kExpiryWarnDays = 7;

// The warnings `usage` calls for at `now` (Unix seconds), one line each,
// none when there is room: "警告: 流量已用 95%（剩余 5.0 GiB）" (the share
// rounded down) when at least kTrafficWarnPercent of a known total is used;
// "警告: 套餐将于 2027-01-03 到期（剩 3 天）" (days rounded up, the date in
// the local time zone) when the plan ends within kExpiryWarnDays, "警告:
// 套餐已于 2027-01-03 到期" when it has ended.
std::vector<std::string> planWarnings(const planUsage& usage, int64_t now);

// The profile-update-interval header: the hours the provider suggests
// between refreshes. A fractional part is dropped; nullopt when the header
// is absent, not a number, or below one hour.
std::optional<int64_t> parseUpdateIntervalHeader(std::string_view header);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_USAGE_H_
