// The plan usage the provider reports with the subscription download
// ("upload=…; download=…; total=…; expire=…", bytes and Unix seconds).
#ifndef TARVELNOST_PROVIDER_USAGE_H_
#define TARVELNOST_PROVIDER_USAGE_H_

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_USAGE_H_
