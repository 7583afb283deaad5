// Discovery of a working API address from the remote configuration
// document and the node-host rewrites it carries.
// The apiClient members ensureAPI, remoteAPIBaseURLs and healthy are
// declared in provider/api_client.h.
#ifndef TARVELNOST_PROVIDER_DISCOVERY_H_
#define TARVELNOST_PROVIDER_DISCOVERY_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/api_client.h"
#include "util/error.h"

namespace tarvelnost {

// Candidate addresses of one remote configuration text and its rewrites
// (always present, possibly empty).
struct RemoteConfig {
  std::vector<std::string> urls;
  std::map<std::string, std::string> rewrites;
};

// Decodes `text` and collects its usable, non-deprecated addresses (first
// occurrence kept, in order) and its node-host rewrites.
RemoteConfig parseRemoteConfig(std::string_view text, const DiscoverySettings& settings);

// The document's value, first success wins: the text as JSON; its
// deciphered plaintext (JSON, else text); its base64-decoded text (JSON,
// else text); the text itself. A text result is a JSON string.
nlohmann::json decodeRemoteConfig(std::string_view text, std::string_view key);

// The trimmed plaintext of base64 AES-128-CBC ciphertext (key = IV =
// `key`), PKCS#7 padding removed when valid; empty text on any failure.
std::string decryptRemoteConfig(std::string_view text, std::string_view key);

// True when `address` parses and its host (no port, no brackets) equals
// `deprecatedHost`, letter case ignored.
bool isDeprecatedAPI(std::string_view address, std::string_view deprecatedHost);

// A bare lower-case host name from a host, "host:port" or an http(s)
// address; empty text for empty text.
std::string normalizeNodeHost(std::string_view text);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_DISCOVERY_H_
