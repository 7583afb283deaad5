// The remote configuration document: decoding (JSON, enciphered base64,
// base64, plain list) and the collection of addresses and rewrites.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "provider/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tarvelnost::DiscoverySettings settings = [] {
    tarvelnost::DiscoverySettings s;
    s.remoteConfigKey = "0123456789abcdef";
    s.deprecatedAPIHost = "old.example";
    return s;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  tarvelnost::RemoteConfig rc = tarvelnost::parseRemoteConfig(text, settings);
  for (const std::string& url : rc.urls) {
    // Every address kept is already normalised and usable.
    if (url.empty() || tarvelnost::normalizeBaseURL(url) != url) std::abort();
  }
  for (const auto& [host, replacement] : rc.rewrites) {
    if (host.empty() || replacement.empty()) std::abort();
  }
  return 0;
}
