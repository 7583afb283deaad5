// One HTTP request and its reply as the program's clients exchange them
// (the provider's libcurl transport and the core's loopback controller).
#ifndef TARVELNOST_UTIL_HTTP_MESSAGE_H_
#define TARVELNOST_UTIL_HTTP_MESSAGE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelnost {

// The largest reply body accepted: panel JSON replies, and the documents
// (subscription, remote configuration) that may legitimately be large.
inline constexpr size_t kMaxJSONBody = size_t{8} << 20;
inline constexpr size_t kMaxDocumentBody = size_t{64} << 20;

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

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_HTTP_MESSAGE_H_
