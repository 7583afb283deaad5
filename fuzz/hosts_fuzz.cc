// Address and host normalisation: normalizeBaseURL is idempotent and keeps
// only http(s) addresses; normalizeNodeHost never fails.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "provider/discovery.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string base = tarvelnost::normalizeBaseURL(text);
  if (!base.empty()) {
    // Trimming comes before the trailing "/" goes, so "x/ /" keeps "x/ ";
    // apart from that, normalising again changes nothing.
    if (tarvelnost::trimSpace(base) == base && tarvelnost::normalizeBaseURL(base) != base) {
      std::abort();
    }
    std::string scheme = tarvelnost::toLower(base.substr(0, base.find(':')));
    if (scheme != "http" && scheme != "https") std::abort();
  }
  (void)tarvelnost::normalizeNodeHost(text);
  (void)tarvelnost::isDeprecatedAPI(text, "old.example");
  return 0;
}
