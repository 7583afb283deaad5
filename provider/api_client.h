// The provider API client: the invocation's one HTTP client (20-second
// limit per request) bound to the shared configuration record.
#ifndef TARVELNOST_PROVIDER_API_CLIENT_H_
#define TARVELNOST_PROVIDER_API_CLIENT_H_

#include "app/paths.h"
#include "config/config.h"

namespace tarvelnost {

class apiClient {
 public:
  // The overall limit of one request: connect, redirects and whole body.
  static constexpr int kDefaultTimeoutMs = 20000;

  apiClient(config& cfg, paths p) : cfg(cfg), paths_(std::move(p)) {}

  config& cfg;                        // the record the handlers save
  int timeoutMs = kDefaultTimeoutMs;  // tests shorten it

  const paths& filePaths() const { return paths_; }

 private:
  paths paths_;
};

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_API_CLIENT_H_
