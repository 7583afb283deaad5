/*
 * Turns the core's GET /connections reply into connection values, sends DELETE requests that close
 * one or all connections, and converts RFC 3339 start times to nanoseconds. readConnection uses
 * textOf and countOf, which give empty or 0 instead of failing. parseRFC3339 uses digits for each
 * field and daysFromCivil for the date.
 */
#include "control/connections.h"

#include <nlohmann/json.hpp>

#include "util/json_limits.h"
#include "util/url.h"

namespace tarvelnost {
namespace {

using nlohmann::json;

// An object that is not an object, a key that is absent and a value of another type all give an
// empty string, so one odd field never fails the whole reply.
std::string textOf(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t countOf(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // A signed integer is kept only when it is positive: -5 gives 0. Floats, strings and booleans
  // also give 0.
  if (it->is_number_integer()) return it->get<int64_t>() > 0 ? it->get<uint64_t>() : 0;
  return 0;
}

connection readConnection(const json& item) {
  connection c;
  c.id = textOf(item, "id");
  // When metadata is absent, this lasting empty object takes its place, so meta always refers to a
  // live value and its fields read as empty.
  static const json kNone = json::object();
  const json& meta = item.is_object() && item.contains("metadata") ? item["metadata"] : kNone;
  c.network = textOf(meta, "network");
  c.host = textOf(meta, "host");
  c.destinationIP = textOf(meta, "destinationIP");
  c.destinationPort = textOf(meta, "destinationPort");
  if (item.is_object()) {
    auto chains = item.find("chains");
    if (chains != item.end() && chains->is_array()) {
      for (const json& link : *chains) {
        // Links that are not strings are skipped, so chains can be shorter than the core's list.
        if (link.is_string()) c.chains.push_back(link.get<std::string>());
      }
    }
  }
  c.rule = textOf(item, "rule");
  c.rulePayload = textOf(item, "rulePayload");
  c.upload = countOf(item, "upload");
  c.download = countOf(item, "download");
  c.start = textOf(item, "start");
  return c;
}

// Days from 1970-01-01 to the proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counting from March puts the leap day at the end of the year. For 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080, and 584388+135080-719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// `n` decimal digits at `at` of `text`, or -1.
int64_t digits(std::string_view text, size_t at, size_t n) {
  // A negative result never comes from real digits, so callers test for below 0.
  if (at + n > text.size()) return -1;
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::string connectionDestination(const connection& c) {
  std::string host = c.host.empty() ? c.destinationIP : c.host;
  // For example, host "::1" with port "443" gives "[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + c.destinationPort;
}

Result<std::vector<connection>> fetchConnections(const controllerClient& ctl) {
  std::string body;
  TRY(controllerGET(ctl, "/connections", &body));
  std::vector<connection> out;
  // A blank reply returns before the limits check and before parsing.
  if (body.empty()) return out;  // a blank reply lists nothing
  // Size and nesting are checked before parsing, so an oversized reply is refused before nlohmann
  // builds it.
  TRY(checkJSONLimits(body, kMaxJSONValues));
  json reply = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return Error::make("decode /connections: not JSON");
  if (!reply.is_object()) return Error::make("decode /connections: not an object");
  auto list = reply.find("connections");
  // A missing list and a null list both mean no connections.
  if (list == reply.end() || list->is_null()) return out;
  if (!list->is_array()) return Error::make("decode /connections: \"connections\" is not a list");
  out.reserve(list->size());
  for (const json& item : *list) out.push_back(readConnection(item));
  return out;
}

Error closeConnection(const controllerClient& ctl, std::string_view id) {
  HttpRequest request;
  request.method = "DELETE";
  // Escaping keeps a slash in the id from changing the request path.
  request.url = controllerURL(ctl) + "/connections/" + url::escapePathSegment(id);
  return doController(ctl, std::move(request));
}

Error closeAllConnections(const controllerClient& ctl) {
  HttpRequest request;
  request.method = "DELETE";
  request.url = controllerURL(ctl) + "/connections";
  return doController(ctl, std::move(request));
}

std::optional<int64_t> parseRFC3339(std::string_view t) {
  // 2006-01-02T15:04:05[.fraction](Z|+07:00)
  const int64_t year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int64_t hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  // The range tests come before the separator lookups: second >= 0 proves the text has at least 19
  // characters, so t[4] through t[16] are in bounds. A second of 60 allows a leap second.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    // The first fraction digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine
    // digits the scale reaches 0, so further digits add nothing.
    int64_t scale = 100'000'000;
    const size_t first = at;
    for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at) {
      nanos += (t[at] - '0') * scale;
      scale /= 10;
    }
    if (at == first) return std::nullopt;
  }
  int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    const int64_t oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
    // Because om >= 0 proves there are six characters after the sign, t[at+3] is in bounds.
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || t[at + 3] != ':') return std::nullopt;
    offset = (oh * 60 + om) * 60 * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Any trailing text rejects the whole time.
  if (at != t.size()) return std::nullopt;
  const int64_t seconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // For example, "1970-01-01T00:00:01.5Z" gives 1,500,000,000.
  return seconds * 1'000'000'000 + nanos;
}

}  // namespace tarvelnost
