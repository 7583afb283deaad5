// Scalar typing after the rules of the core's decoder (yaml_scalar.h):
// the YAML 1.2 core schema with the decoder's extras for untagged plain
// text, the core schema's tags, and Go's base64 for !!binary texts.
#include "profile/yaml_scalar.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/strings.h"

namespace tarvelnost {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseInt/ParseUint with base 0 (sign, 0x/0o/0b prefixes,
// a leading 0 for octal), on text without underscores.
bool parsesAsInteger(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view body = s.substr(i);
  int base = 10;
  if (body.size() >= 2 && body[0] == '0') {
    char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x') base = 16, body.remove_prefix(2);
    else if (p == 'b') base = 2, body.remove_prefix(2);
    else if (p == 'o') base = 8, body.remove_prefix(2);
    else base = 8, body.remove_prefix(1);
  }
  if (body.empty()) return false;
  unsigned __int128 value = 0;
  for (char c : body) {
    int d;
    if (isDigit(c)) d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    value = value * base + d;
    if (value > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  // int64 range, or uint64 range without a sign (ParseUint takes no sign).
  if (negative) return value <= (static_cast<unsigned __int128>(1) << 63);
  if (value <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return true;
  return i == 0 && value <= std::numeric_limits<uint64_t>::max();
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$ and a finite value.
bool parsesAsFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (!digits) return false;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (!digits) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp;
    if (!exp) return false;
  }
  if (i != s.size()) return false;
  // Out of range is a failed parse for the decoder: such text stays text.
  std::string copy(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  return errno != ERANGE && std::isfinite(v);
}

// A number of 1..max digits at `i`.
bool readNumber(std::string_view s, size_t& i, size_t minDigits, size_t maxDigits, int& out) {
  size_t start = i;
  out = 0;
  while (i < s.size() && isDigit(s[i]) && i - start < maxDigits) out = out * 10 + (s[i++] - '0');
  return i - start >= minDigits;
}

// The timestamp forms the decoder accepts: 2006-1-2 alone; followed by "T"
// or "t", 15:4:5, an optional fraction and a zone (Z or ±hh:mm); or
// followed by " ", 15:4:5 and an optional fraction, without a zone.
bool parsesAsTimestamp(std::string_view s) {
  size_t i = 0;
  int year, month, day;
  if (!readNumber(s, i, 4, 4, year) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!readNumber(s, i, 1, 2, month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!readNumber(s, i, 1, 2, day)) return false;
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour, minute, second;
  if (!readNumber(s, i, 1, 2, hour) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!readNumber(s, i, 1, 2, minute) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!readNumber(s, i, 1, 2, second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start || i - start > 9) return false;
  }
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;
  if (s[i] == 'Z' && i + 1 == s.size()) return true;
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int zh, zm;
  if (!readNumber(s, i, 2, 2, zh) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!readNumber(s, i, 2, 2, zm)) return false;
  return i == s.size() && zh <= 24 && zm <= 59;
}

}  // namespace

YamlType resolvePlain(std::string_view s) {
  static const std::unordered_map<std::string_view, YamlType> kWords = {
      {"", YamlType::null},        {"~", YamlType::null},         {"null", YamlType::null},
      {"Null", YamlType::null},    {"NULL", YamlType::null},      {"true", YamlType::boolean},
      {"True", YamlType::boolean}, {"TRUE", YamlType::boolean},   {"false", YamlType::boolean},
      {"False", YamlType::boolean}, {"FALSE", YamlType::boolean}, {".nan", YamlType::floating},
      {".NaN", YamlType::floating}, {".NAN", YamlType::floating}, {".inf", YamlType::floating},
      {".Inf", YamlType::floating}, {".INF", YamlType::floating}, {"+.inf", YamlType::floating},
      {"+.Inf", YamlType::floating}, {"+.INF", YamlType::floating}, {"-.inf", YamlType::floating},
      {"-.Inf", YamlType::floating}, {"-.INF", YamlType::floating},
  };
  if (auto it = kWords.find(s); it != kWords.end()) return it->second;
  char c = s[0];
  if (c == '.') return parsesAsFloat(s) ? YamlType::floating : YamlType::string;
  if (!(isDigit(c) || c == '+' || c == '-')) return YamlType::string;
  if (parsesAsTimestamp(s)) return YamlType::timestamp;
  std::string plain;
  plain.reserve(s.size());
  for (char ch : s) {
    if (ch != '_') plain.push_back(ch);
  }
  if (parsesAsInteger(plain)) return YamlType::integer;
  if (parsesAsFloat(plain)) return YamlType::floating;
  return YamlType::string;
}

YamlType scalarType(const yamlNode& node) {
  if (!node.isScalar()) return YamlType::other;
  // The non-specific tag "!" changes nothing for the decoder: a plain
  // scalar is still resolved, a quoted one is a string.
  if (!node.tag() || std::string_view(node.tag()) == "!") {
    if (node.style() != YamlStyle::plain) return YamlType::string;
    return resolvePlain(node.text());
  }
  std::string_view tag = node.tag();
  if (tag.substr(0, kCoreTagPrefix.size()) != kCoreTagPrefix) return YamlType::other;
  std::string_view name = tag.substr(kCoreTagPrefix.size());
  if (name == "str") return YamlType::string;
  if (name == "binary") return YamlType::binary;
  if (name == "null") return YamlType::null;
  if (name == "bool") return YamlType::boolean;
  if (name == "int") return YamlType::integer;
  if (name == "float") return YamlType::floating;
  if (name == "timestamp") return YamlType::timestamp;
  return YamlType::other;
}

bool isText(const yamlNode* node) {
  if (!node || !node->isScalar()) return false;
  // Timestamps decode as times, not texts; scalars with tags the decoder
  // does not know decode as their text.
  YamlType t = scalarType(*node);
  return t == YamlType::string || t == YamlType::binary || t == YamlType::other;
}

namespace {

// Go's base64.StdEncoding.DecodeString: line breaks are skipped, padding
// is required, and nothing may follow it.
std::optional<std::string> decodeGoBase64(std::string_view in) {
  std::string chars;
  chars.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  return decodeBase64(chars);
}

}  // namespace

Result<std::string> scalarText(const yamlNode& node) {
  if (scalarType(node) != YamlType::binary) return std::string(node.text());
  auto decoded = decodeGoBase64(node.text());
  if (!decoded) return Error::make("!!binary value contains invalid base64 data");
  if (!validUTF8(*decoded)) return Error::make("!!binary 值解码后不是 UTF-8 文本");
  return std::move(*decoded);
}

}  // namespace tarvelnost
