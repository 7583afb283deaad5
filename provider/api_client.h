// The provider API client: the invocation's one HTTP client (20-second
// limit per request) bound to the shared configuration record.
#ifndef TARVELNOST_PROVIDER_API_CLIENT_H_
#define TARVELNOST_PROVIDER_API_CLIENT_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/paths.h"
#include "config/config.h"

namespace tarvelnost {

// The largest reply body accepted: panel JSON replies, and the documents
// (subscription, remote configuration) that may legitimately be large.
inline constexpr size_t kMaxJSONBody = size_t{8} << 20;
inline constexpr size_t kMaxDocumentBody = size_t{64} << 20;

// One HTTP request as the provider client sends it.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Header fields set exactly as given (name, value). A value holding a
  // control character is refused, never sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A longer reply body fails the request.
  size_t maxBody = kMaxJSONBody;
  // The body holds a password: like a request with an Authorization
  // field, it never follows a redirect to another scheme, host or port.
  bool carriesPassword = false;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Header fields of the final reply, in order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of header `name` (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

// Where discovery finds the remote configuration and how it reads it.
// Defaults come from the build settings; tests pass their own.
struct DiscoverySettings {
  std::vector<std::string> bootstrapURLs;  // tried in order
  std::string remoteConfigKey;             // 16 raw bytes: AES-128 key and IV
  std::string deprecatedAPIHost;           // addresses on it are dropped

  static DiscoverySettings fromBuild();
};

// Whether discovery runs although an address is already stored.
enum class ForceDiscovery { no, yes };

// Candidate API addresses of a remote configuration and its node-host
// rewrites; `rewrites` is absent when no configuration text was available.
struct RemoteAPIs {
  std::vector<std::string> urls;
  std::optional<std::map<std::string, std::string>> rewrites;
};

// Query parameters (key to value) of a GET.
using Query = std::map<std::string, std::string>;

class apiClient {
 public:
  // The overall limit of one request: connect, redirects and whole body.
  static constexpr int kDefaultTimeoutMs = 20000;
  // How long a fetched remote configuration spares a new fetch.
  static constexpr int64_t kRemoteConfigTTLSeconds = 3600;

  apiClient(config& cfg, paths p)
      : cfg(cfg), discovery(DiscoverySettings::fromBuild()), paths_(std::move(p)) {}

  config& cfg;                        // the record the handlers save
  int timeoutMs = kDefaultTimeoutMs;  // tests shorten it
  DiscoverySettings discovery;        // bootstrap list, key, deprecated host

  const paths& filePaths() const { return paths_; }

  // Sends one request with the invocation's HTTP client (libcurl, loaded on
  // first use): the overall limit, at most 10 redirects, TLS verified
  // against the system's trust store, the environment's proxy settings
  // honoured except for loopback hosts. A transport failure is returned
  // through friendlyNetworkError; any status is a response.
  Result<HttpResponse> send(const HttpRequest& request);

  // --- JSON requests to the panel. Each fills `out` with the decoded
  // object (an empty object for a null reply) on success.

  // ensureAPI(no), then getJSONWithBase on the stored address.
  Error getJSON(const std::string& path, const std::string& token, const Query& query,
                nlohmann::json& out);
  // GET base+path (query keys set and re-encoded in ascending order), then
  // doJSON.
  Error getJSONWithBase(const std::string& base, const std::string& path,
                        const std::string& token, const Query& query, nlohmann::json& out);
  // ensureAPI(no), then POST of `body` as compact JSON to the stored
  // address + path with Content-Type application/json, then doJSON.
  Error postJSON(const std::string& path, const std::optional<std::string>& token,
                 const nlohmann::json& body, nlohmann::json& out);
  // Sets Accept, User-Agent and (for a non-empty token) Authorization,
  // sends, and judges status, body and reply envelope. Errors:
  // "服务器响应异常: HTTP %d", "服务器响应格式异常: %w", the envelope's
  // message, or a transport failure (friendlyNetworkError).
  Error doJSON(HttpRequest request, const std::string& token, nlohmann::json& out);

  // --- Discovery of a working API address.

  // Makes sure cfg.APIBaseURL is set: at once when stored and not forced;
  // TARVELNOST_API when usable; else the first healthy candidate of the
  // remote configuration (then the stored address), saved. Fails with
  // "暂时无法获取服务器线路" when none is healthy and none is stored.
  Error ensureAPI(ForceDiscovery force);
  // Candidates and rewrites from the cached text (fresh, unforced) or the
  // bootstrap addresses in order, else the cached text of any age.
  RemoteAPIs remoteAPIBaseURLs(ForceDiscovery force);
  // True when base + the health path answers a success envelope whose
  // `data` is an object.
  bool healthy(const std::string& base);

 private:
  paths paths_;
};

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_API_CLIENT_H_
