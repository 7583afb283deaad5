/*
 * Builds and sends the provider client's HTTP requests. getJSON and postJSON first call ensureAPI
 * so that cfg.APIBaseURL is set, then build their request on it; getJSONWithBase takes the base as
 * given and skips that step. Every JSON request ends in doJSON, which fixes the standard header
 * fields, sends through send and hands the status and body to judgeReply. send turns a transport
 * failure into friendlyNetworkError, using the failure kind that transfer reports. fromBuild
 * copies the discovery settings from the build constants.
 */
#include "provider/api_client.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "provider/panel.h"
#include "build_settings.h"
#include "provider/http_transport.h"
#include "provider/json_request.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarvelnost {
namespace {

// The 16 key bytes from their hexadecimal build setting.
std::string decodeHexKey(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A character that is not a hexadecimal digit counts as 0 rather than failing, so a malformed
    // setting still yields key bytes.
    return 0;
  };
  // Characters are taken in pairs: "0aFF" gives the bytes 0x0a and 0xff. A trailing odd character
  // is ignored, because i + 1 must still be inside the text.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// `address` with the entries of `query` set (replacing earlier values of
// the same key) and the whole query re-encoded, keys in ascending byte
// order.
std::string withQuery(const std::string& address, const Query& query) {
  // The fragment is split off first, so a '?' inside the fragment is never taken as the start of
  // the query.
  size_t hash = address.find('#');
  std::string fragment = hash == std::string::npos ? "" : address.substr(hash);
  std::string rest = address.substr(0, hash);
  size_t mark = rest.find('?');
  std::string base = rest.substr(0, mark);
  url::QueryValues values;
  if (mark != std::string::npos) values = url::parseQuery(rest.substr(mark + 1));
  // Each key ends up with a single value, whatever the parsed query held for it.
  for (const auto& [key, value] : query) values[key] = {value};
  std::string encoded = url::encodeQuery(values);
  // When the encoded query is empty, no bare "?" is left behind.
  return base + (encoded.empty() ? "" : "?" + encoded) + fragment;
}

}  // namespace

DiscoverySettings DiscoverySettings::fromBuild() {
  DiscoverySettings s;
  for (const char* url : build::kBootstrapURLs) s.bootstrapURLs.emplace_back(url);
  s.remoteConfigKey = decodeHexKey(build::kRemoteConfigKeyHex);
  s.deprecatedAPIHost = build::kDeprecatedAPIHost;
  return s;
}

Result<HttpResponse> apiClient::send(const HttpRequest& request) {
  // This starts as `other`. transfer sets it on failure, and its value chooses the friendly
  // message.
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
  // An address is rewritten only when there are parameters. Otherwise its existing query is passed
  // through untouched.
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
  // Only a top-level "password" key of an object body marks the request for the stricter redirect
  // rule.
  request.carriesPassword = body.is_object() && body.contains("password");
  // An absent token becomes empty text, which doJSON treats as no Authorization field.
  return doJSON(std::move(request), token.value_or(""), out);
}

Error apiClient::doJSON(HttpRequest request, const std::string& token, nlohmann::json& out) {
  // Each of these fields carries exactly one value, whatever the caller set.
  auto setHeader = [&](const std::string& name, const std::string& value) {
    // Names are compared case-insensitively, so a caller's "accept" is removed before "Accept" is
    // added.
    std::erase_if(request.headers, [&](const auto& h) { return toLower(h.first) == toLower(name); });
    request.headers.emplace_back(name, value);
  };
  setHeader("Accept", "application/json");
  setHeader("User-Agent", panel::kUserAgent);
  // The token is the whole field value; no scheme word is added here.
  if (!token.empty()) setHeader("Authorization", token);

  auto response = send(request);
  // Transport errors pass through as they are. Any HTTP status, including 4xx and 5xx, goes on to
  // judgeReply.
  if (!response) return response.error();
  return judgeReply(response->status, response->body, out);
}

}  // namespace tarvelnost
