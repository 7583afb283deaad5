// The provider API client: the invocation's one HTTP client (20-second
// limit per request) bound to the shared configuration record.
#ifndef TARVELNOST_PROVIDER_API_CLIENT_H_
#define TARVELNOST_PROVIDER_API_CLIENT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/paths.h"
#include "config/config.h"

namespace tarvelnost {

// One HTTP request as the provider client sends it.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Header fields set exactly as given (name, value).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // Header fields of the final reply, in order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of header `name` (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

class apiClient {
 public:
  // The overall limit of one request: connect, redirects and whole body.
  static constexpr int kDefaultTimeoutMs = 20000;

  apiClient(config& cfg, paths p) : cfg(cfg), paths_(std::move(p)) {}

  config& cfg;                        // the record the handlers save
  int timeoutMs = kDefaultTimeoutMs;  // tests shorten it

  const paths& filePaths() const { return paths_; }

  // Sends one request with the invocation's HTTP client (libcurl, loaded on
  // first use): the overall limit, at most 10 redirects, TLS verified
  // against the system's trust store, the environment's proxy settings
  // honoured except for loopback hosts. A transport failure is returned
  // through friendlyNetworkError; any status is a response.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  paths paths_;
};

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_API_CLIENT_H_
