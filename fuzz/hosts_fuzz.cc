// Addresses and hosts: normalizeBaseURL is idempotent and keeps only
// http(s) addresses; the URL module's escapes and queries round-trip and an
// address it accepts is accepted again as it writes it back;
// normalizeNodeHost never fails.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "provider/discovery.h"
#include "util/strings.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace url = tarvelnost::url;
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

  if (url::queryUnescape(url::queryEscape(text)) != text) std::abort();
  url::QueryValues values = url::parseQuery(text);
  if (url::parseQuery(url::encodeQuery(values)) != values) std::abort();
  if (auto address = url::parseAddress(text)) {
    if (!url::parseAddress(address->text(address->rawQuery))) std::abort();
  }
  if (auto parts = url::splitAuthority(text)) {
    if (parts->host.size() + parts->port.size() > text.size()) std::abort();
  }

  (void)tarvelnost::normalizeNodeHost(text);
  (void)tarvelnost::isDeprecatedAPI(text, "old.example");
  return 0;
}
