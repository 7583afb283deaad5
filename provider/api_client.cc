#include "provider/api_client.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/peers.h"
#include "build_settings.h"
#include "provider/http_transport.h"
#include "provider/json_request.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// The 16 key bytes from their hexadecimal build setting.
std::string decodeHexKey(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

bool unreservedQueryByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// Standard form encoding of one key or value: space as "+", every byte
// outside the unreserved set as %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreservedQueryByte(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// `url` with the entries of `query` set (replacing earlier values of the
// same key) and the whole query re-encoded, keys in ascending byte order.
std::string withQuery(const std::string& url, const Query& query) {
  size_t hash = url.find('#');
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string rest = url.substr(0, hash);
  size_t mark = rest.find('?');
  std::string base = rest.substr(0, mark);
  std::map<std::string, std::vector<std::string>> values;
  if (mark != std::string::npos) {
    for (const std::string& pair : split(rest.substr(mark + 1), '&')) {
      // Pairs that do not decode (or use ";") are dropped.
      if (pair.empty() || pair.find(';') != std::string::npos) continue;
      size_t eq = pair.find('=');
      auto key = queryUnescape(std::string_view(pair).substr(0, eq));
      auto value = queryUnescape(eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1));
      if (key && value) values[*key].push_back(*value);
    }
  }
  for (const auto& [key, value] : query) values[key] = {value};
  std::string encoded;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!encoded.empty()) encoded += '&';
      encoded += queryEscape(key) + "=" + queryEscape(value);
    }
  }
  return base + (encoded.empty() ? "" : "?" + encoded) + fragment;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  std::string wanted = toLower(name);
  for (const auto& [key, value] : headers) {
    if (toLower(key) == wanted) return value;
  }
  return {};
}

DiscoverySettings DiscoverySettings::fromBuild() {
  DiscoverySettings s;
  for (const char* url : build::kBootstrapURLs) s.bootstrapURLs.emplace_back(url);
  s.remoteConfigKey = decodeHexKey(build::kRemoteConfigKeyHex);
  s.deprecatedAPIHost = build::kDeprecatedAPIHost;
  return s;
}

Result<HttpResponse> apiClient::send(const HttpRequest& request) {
  NetworkFailure failure = NetworkFailure::other;
  auto response = transfer(request, timeoutMs, failure);
  if (!response) return friendlyNetworkError(failure, response.error());
  return response;
}

Error apiClient::getJSON(const std::string& path, const std::string& token, const Query& query,
                         nlohmann::json& out) {
  TRY(ensureAPI(ForceDiscovery::no));
  return getJSONWithBase(cfg.APIBaseURL, path, token, query, out);
}

Error apiClient::getJSONWithBase(const std::string& base, const std::string& path,
                                 const std::string& token, const Query& query,
                                 nlohmann::json& out) {
  HttpRequest request;
  request.method = "GET";
  request.url = base + path;
  if (!query.empty()) request.url = withQuery(request.url, query);
  return doJSON(std::move(request), token, out);
}

Error apiClient::postJSON(const std::string& path, const std::optional<std::string>& token,
                          const nlohmann::json& body, nlohmann::json& out) {
  TRY(ensureAPI(ForceDiscovery::no));
  HttpRequest request;
  request.method = "POST";
  request.url = cfg.APIBaseURL + path;
  // Typed input may hold bytes that are not UTF-8: they are sent as
  // U+FFFD, never a reason to fail.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.headers.emplace_back("Content-Type", "application/json");
  request.carriesPassword = body.is_object() && body.contains("password");
  return doJSON(std::move(request), token.value_or(""), out);
}

Error apiClient::doJSON(HttpRequest request, const std::string& token, nlohmann::json& out) {
  // Each of these fields carries exactly one value, whatever the caller set.
  auto setHeader = [&](const std::string& name, const std::string& value) {
    std::erase_if(request.headers, [&](const auto& h) { return toLower(h.first) == toLower(name); });
    request.headers.emplace_back(name, value);
  };
  setHeader("Accept", "application/json");
  setHeader("User-Agent", panel::kUserAgent);
  if (!token.empty()) setHeader("Authorization", token);

  auto response = send(request);
  if (!response) return response.error();
  return judgeReply(response->status, response->body, out);
}

}  // namespace tarvelnost
