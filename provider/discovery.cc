/*
 * Turns the remote configuration document into candidate API addresses and node-host rewrites, and
 * uses them to choose a working API address. decodeRemoteConfig tries the text as plain JSON, then
 * as AES-deciphered base64, then as plain base64. parseRemoteConfig reads addresses and rewrites
 * under several alternative field names. remoteAPIBaseURLs takes the document from the cached text
 * in cfg or from the bootstrap addresses, storing newly fetched text and its time in cfg.
 * ensureAPI probes the candidates with healthy and writes the first one that answers into
 * cfg.APIBaseURL.
 */
#include "provider/discovery.h"

// Block-level AES rather than EVP, which would link all of libcrypto's
// provider tables into the executable (see config/config.cc).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

#include "provider/panel.h"
#include "provider/json_request.h"
#include "util/json_limits.h"
#include "util/strings.h"
#include "util/system.h"
#include "util/url.h"

namespace tarvelnost {
namespace {

// Base64 texts may be wrapped or indented: white space is not part of them.
std::string normalizeBase64(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != '\t' && c != ' ') out.push_back(c);
  }
  return out;
}

// Standard base64 (RFC 4648 alphabet, "=" padding required).

// A document nested deeper, or holding more values, than any real one is
// refused like text that does not parse.
std::optional<nlohmann::json> parseJSON(std::string_view text) {
  // A non-empty result from checkJSONLimits refuses the text before the parser sees it.
  if (checkJSONLimits(text, kMaxJSONValues)) return std::nullopt;
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Padding is removed only when it is exactly valid PKCS#7; anything else is
// kept, since the document may have been padded some other way.
void stripPKCS7(std::string& data) {
  if (data.empty()) return;
  // The last byte gives the padding length. Text ending in three 0x03 bytes loses those three
  // bytes; text ending "\x02\x03" is kept whole.
  size_t n = static_cast<unsigned char>(data.back());
  // Padding longer than one 16-byte block, or longer than the data, cannot be PKCS#7.
  if (n < 1 || n > 16 || n > data.size()) return;
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != n) return;
  }
  data.resize(data.size() - n);
}

// The host of an address (without port and brackets), or nullopt when the
// address does not parse.
std::optional<std::string> addressHost(std::string_view address) {
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = address[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = address.substr(colon + 1);
  // An address with a scheme but no "//" (such as "mailto:x") parses with an empty host.
  if (!startsWith(rest, "//")) return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto parts = url::splitAuthority(authority);
  if (!parts) return std::nullopt;
  for (char c : parts->port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(parts->host);
}

// The text form of a rewrite target that is not a string.
std::string valueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first of `keys` present in `object` and not null.
const nlohmann::json* firstAny(const nlohmann::json& object,
                               std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const nlohmann::json* v = member(object, key);
    // A null value counts as absent, so the next alias is tried.
    if (v && !v->is_null()) return v;
  }
  return nullptr;
}

}  // namespace

std::string decryptRemoteConfig(std::string_view text, std::string_view key) {
  auto raw = decodeBase64(normalizeBase64(text));
  // Ciphertext must be whole AES blocks: 20 decoded bytes give empty text, as does a key that is
  // not 16 bytes.
  if (!raw || raw->empty() || raw->size() % 16 != 0 || key.size() != 16) return {};
  // The key is also the IV.
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  unsigned char iv[16];
  std::copy(k, k + 16, iv);
  AES_KEY schedule;
  if (AES_set_decrypt_key(k, 128, &schedule) != 0) return {};
  std::string plain(raw->size(), '\0');
  AES_cbc_encrypt(reinterpret_cast<const unsigned char*>(raw->data()),
                  reinterpret_cast<unsigned char*>(plain.data()), raw->size(), &schedule, iv,
                  AES_DECRYPT);
  // The key schedule is wiped from the stack once decryption is done.
  OPENSSL_cleanse(&schedule, sizeof schedule);
  stripPKCS7(plain);
  return trimSpace(plain);
}

nlohmann::json decodeRemoteConfig(std::string_view text, std::string_view key) {
  // Plain JSON wins first, so an unencrypted document never goes through decryption.
  if (auto value = parseJSON(text)) return *value;
  if (std::string plain = decryptRemoteConfig(text, key); !plain.empty()) {
    if (auto value = parseJSON(plain)) return *value;
    // Deciphered text that is not JSON is returned as a string, and the plain base64 path is not
    // tried.
    return plain;
  }
  auto decoded = decodeBase64(normalizeBase64(text));
  // Text that is not base64 becomes the value itself, untrimmed.
  if (!decoded) return std::string(text);
  std::string trimmed = trimSpace(*decoded);
  if (auto value = parseJSON(trimmed)) return *value;
  return trimmed;
}

bool isDeprecatedAPI(std::string_view address, std::string_view deprecatedHost) {
  // An empty deprecated host turns the check off. An address that does not parse is never
  // deprecated.
  if (deprecatedHost.empty()) return false;
  auto host = addressHost(address);
  return host && toLower(*host) == toLower(deprecatedHost);
}

std::string normalizeNodeHost(std::string_view text) {
  std::string s = trimSpace(text);
  if (startsWith(s, "https://")) s.erase(0, 8);
  if (startsWith(s, "http://")) s.erase(0, 7);
  s = s.substr(0, s.find('/'));
  if (auto parts = url::splitHostPort(s)) {
    s = std::string(parts->host);
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    s = s.substr(0, s.find(':'));
  }
  return toLower(trimSpace(s));
}

RemoteConfig parseRemoteConfig(std::string_view text, const DiscoverySettings& settings) {
  nlohmann::json decoded = decodeRemoteConfig(text, settings.remoteConfigKey);
  std::vector<std::string> candidates;
  if (decoded.is_object()) {
    candidates = readStringList(firstAny(decoded, {"urls", "api_base_urls", "url", "api_base_url"}));
  } else if (decoded.is_array() || decoded.is_string()) {
    // A top-level array or string is itself the address list.
    candidates = readStringList(decoded);
  }

  RemoteConfig out;
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    // Candidates are normalized before the duplicate check, so spellings that normalize alike
    // count once. Those on the deprecated host are skipped.
    std::string url = normalizeBaseURL(candidate);
    if (url.empty() || isDeprecatedAPI(url, settings.deprecatedAPIHost)) continue;
    if (seen.insert(url).second) out.urls.push_back(url);
  }

  if (decoded.is_object()) {
    const nlohmann::json* rewrites =
        firstAny(decoded, {"nodeHostRewrite", "node_host_rewrite", "node_host_rewrites"});
    if (rewrites && rewrites->is_object()) {
      for (const auto& [from, to] : rewrites->items()) {
        std::string host = normalizeNodeHost(from);
        std::string target = normalizeNodeHost(valueText(to));
        // A pair where either side normalizes to empty text is dropped. emplace keeps the first
        // target when two keys normalize to the same host.
        if (!host.empty() && !target.empty()) out.rewrites.emplace(host, target);
      }
    }
  }
  return out;
}

RemoteAPIs apiClient::remoteAPIBaseURLs(ForceDiscovery force) {
  auto parsed = [&](const std::string& text) {
    RemoteConfig rc = parseRemoteConfig(text, discovery);
    return RemoteAPIs{std::move(rc.urls), std::move(rc.rewrites)};
  };
  int64_t now = sys().now();
  // A fetch time in the future counts as fresh.
  if (force == ForceDiscovery::no && !cfg.RemoteConfigText.empty() &&
      now - cfg.RemoteConfigFetchedAt < kRemoteConfigTTLSeconds) {
    // The cached text is parsed again on every call; no parsed result is kept.
    return parsed(cfg.RemoteConfigText);
  }
  for (const std::string& address : discovery.bootstrapURLs) {
    HttpRequest request;
    request.url = address;
    request.headers = {{"Cache-Control", "no-cache"}, {"User-Agent", panel::kUserAgent}};
    request.maxBody = kMaxDocumentBody;
    auto response = send(request);
    // A transport failure or a non-2xx status moves on to the next bootstrap address.
    if (!response || response->status < 200 || response->status > 299) continue;
    std::string text = trimSpace(response->body);
    if (text.empty()) continue;
    RemoteAPIs result = parsed(text);
    // A document without a usable address neither replaces the cache nor ends the search.
    if (result.urls.empty()) continue;
    cfg.RemoteConfigText = text;
    cfg.RemoteConfigFetchedAt = sys().now();
    return result;
  }
  // When every bootstrap address fails, cached text of any age is used.
  if (!cfg.RemoteConfigText.empty()) return parsed(cfg.RemoteConfigText);
  return {};
}

bool apiClient::healthy(const std::string& base) {
  nlohmann::json reply;
  // Any request error means unhealthy. No token or query is sent.
  if (getJSONWithBase(base, panel::kHealthPath, "", {}, reply)) return false;
  const nlohmann::json* data = member(reply, "data");
  // The status is compared case-insensitively, so "SUCCESS" also passes.
  return toLower(firstString({member(reply, "status")})) == "success" && data && data->is_object();
}

Error apiClient::ensureAPI(ForceDiscovery force, APIChange* change) {
  // The change is reset first, so each early return reports none.
  if (change) *change = APIChange::none;
  if (!cfg.APIBaseURL.empty() && force == ForceDiscovery::no) return {};
  // The environment address is taken without a health probe, and the change stays none.
  if (std::string env = normalizeBaseURL(envOr("TARVELNOST_API")); !env.empty()) {
    cfg.APIBaseURL = env;
    return {};
  }
  RemoteAPIs remote = remoteAPIBaseURLs(force);
  // Rewrites are replaced only when configuration text existed. An empty map from that text clears
  // the stored rewrites.
  if (remote.rewrites) cfg.NodeHostRewrite = std::move(*remote.rewrites);

  std::vector<std::string> candidates = std::move(remote.urls);
  // The stored address is tried last, after every remote candidate.
  if (!cfg.APIBaseURL.empty()) candidates.push_back(cfg.APIBaseURL);
  std::set<std::string> tried;
  for (const std::string& candidate : candidates) {
    std::string url = normalizeBaseURL(candidate);
    if (url.empty() || !tried.insert(url).second) continue;
    if (!healthy(url)) continue;
    cfg.APIBaseURL = url;
    if (change) *change = APIChange::discovered;
    return {};
  }
  // When no candidate is healthy, an existing stored address is kept without an error.
  if (!cfg.APIBaseURL.empty()) return {};
  return Error::make("暂时无法获取服务器线路");
}

}  // namespace tarvelnost
