// One HTTP request and its reply as the program's clients exchange them
// (the provider's libcurl transport and the core's loopback controller).
#ifndef TARVELNOST_UTIL_HTTP_MESSAGE_H_
#define TARVELNOST_UTIL_HTTP_MESSAGE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelnost {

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

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_HTTP_MESSAGE_H_
