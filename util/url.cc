/*
 * Provides percent-encoding helpers and checks for URL text. It escapes and unescapes query and
 * path text, and parses and encodes query strings into lists of values per key. It checks host,
 * userinfo and authority bytes and splits host and port, both with and without brackets. It also
 * derives an (scheme, host, port) origin. parseAddress validates a whole address and splits it
 * into head, raw query and fragment; Address::text puts them back together with a new query.
 */
#include "util/url.h"

#include "util/strings.h"

namespace tarvelnost::url {
namespace {

// Upper-case digits, so every escape produced is upper case, e.g. 0x2F gives "%2F".
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Callers check isHexDigit first; `| 0x20` folds upper case to lower, so 'B' (0x42) becomes 'b'
// (0x62) and gives 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool alphaNumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `c` as %XX appended to `out`.
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 15]);
}

// Accepts nothing, or ':' followed by any number of digits, including none; the port's range is
// not checked here.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The authority as Go's parser accepts it: the last "]" closes a
// bracketed host.
bool validAuthority(std::string_view authority) {
  // The last '@' ends the userinfo, so in "a@b@host" the userinfo is "a@b", which validUserinfo
  // accepts.
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && !validUserinfo(authority.substr(0, at))) return false;
  // For a bracketed host, only the text after the last ']' must be an optional port; the brackets
  // and colons inside pass the byte check below.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  for (unsigned char c : host) {
    if (!validHostByte(c)) return false;
  }
  return validEscapes(host);
}

}  // namespace

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each '%' needs two hex digits after it: "%41" passes, while "%4", "%zz" and a trailing "100%"
// fail.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Unreserved bytes stay as they are, a space becomes '+', and every other byte becomes %XX: "a
// b&c" gives "a+b%26c".
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (alphaNumeric(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

namespace {

// Percent escapes decoded; with `plusIsSpace` (form encoding) "+" is a
// space.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // One malformed escape makes the whole result nullopt rather than a partly decoded string.
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

// Unlike queryEscape, this keeps "$&+:=@" and escapes space as "%20" and '/' as "%2F": "a/b c"
// gives "a%2Fb%20c". Three bytes per input byte is the largest possible output.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (alphaNumeric(c) || std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Example: "a=1&a=2&b" gives a: ["1", "2"] and b: [""]. Repeated keys keep their order, and a
// piece without '=' has an empty value.
QueryValues parseQuery(std::string_view raw) {
  QueryValues values;
  for (const std::string& part : split(raw, '&')) {
    // A piece holding ';' is dropped whole, as is a piece whose key or value has a bad escape.
    if (part.empty() || part.find(';') != std::string::npos) continue;
    size_t eq = part.find('=');
    auto key = queryUnescape(std::string_view(part).substr(0, eq));
    auto value = queryUnescape(eq == std::string::npos ? std::string_view()
                                                       : std::string_view(part).substr(eq + 1));
    if (key && value) values[*key].push_back(*value);
  }
  return values;
}

// Pairs come out in the map's key order, one "key=value" per value, joined by '&'.
std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += queryEscape(key) + "=" + queryEscape(value);
    }
  }
  return out;
}

// Every byte from 0x80 upward is accepted; '%' is accepted here and its escapes are checked
// separately by validEscapes.
bool validHostByte(unsigned char c) {
  if (c >= 0x80 || alphaNumeric(c)) return true;
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validUserinfo(std::string_view userinfo) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : userinfo) {
    if (!alphaNumeric(static_cast<unsigned char>(c)) && kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return validEscapes(userinfo);
}

// Example: "[::1]:8080" gives host "::1" and port "8080". Anything after the first ']' other than
// ":port" gives nullopt. Without brackets the last ':' splits, and no ':' leaves the whole text as
// the host with an empty port. The port is not checked to be numeric.
std::optional<HostPort> splitAuthority(std::string_view authority) {
  HostPort out{authority, {}};
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) out.port = after.substr(1);
  } else if (size_t last = authority.rfind(':'); last != std::string_view::npos) {
    out.host = authority.substr(0, last);
    out.port = authority.substr(last + 1);
  }
  return out;
}

// A ':' is required, but the port after it may be empty ("host:" gives "host" and ""). An
// unbracketed host may not contain ':', so "a:b:c" fails, and "[::1]80" fails because ']' is not
// followed by the last ':'.
std::optional<HostPort> splitHostPort(std::string_view address) {
  size_t last = address.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  HostPort out;
  size_t hostFrom = 0, portFrom = 0;  // where stray brackets are looked for
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    // The closing bracket must be followed by the last ":".
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    out.host = address.substr(1, close - 1);
    hostFrom = 1;
    portFrom = close + 1;
  } else {
    out.host = address.substr(0, last);
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // The search for stray '[' starts after the opening bracket, and the search for ']' starts after
  // the closing one.
  if (address.find('[', hostFrom) != std::string_view::npos) return std::nullopt;
  if (address.find(']', portFrom) != std::string_view::npos) return std::nullopt;
  out.port = address.substr(last + 1);
  return out;
}

std::optional<int> parsePort(std::string_view text) {
  // At most five digits keeps `port` within int; "65536" is rejected, while "0" and "00080" (read
  // as 80) are accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

Origin originOf(std::string_view address) {
  Origin o;
  size_t colon = address.find("://");
  if (colon == std::string_view::npos) return o;
  o.scheme = toLower(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t portColon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon counts as a port separator only after the last ']', so "[::1]" keeps its brackets in
  // the host and gets no explicit port.
  if (portColon != std::string_view::npos && (bracket == std::string_view::npos || portColon > bracket)) {
    o.host = toLower(authority.substr(0, portColon));
    o.port = std::string(authority.substr(portColon + 1));
  } else {
    o.host = toLower(authority);
  }
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

// The '?' is written when the parsed text had one, even with an empty query, so "a?" reads back
// unchanged.
std::string Address::text(const std::string& query) const {
  std::string out = head;
  if (queryMark || !query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::optional<Address> parseAddress(std::string_view text) {
  for (unsigned char c : text) {
    // Any C0 control byte or DEL rejects the whole text.
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  Address a;
  size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  if (hash != std::string_view::npos) {
    a.fragment = std::string(text.substr(hash + 1));
    if (!validEscapes(a.fragment)) return std::nullopt;
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The scan stops at the first byte not allowed at its position, and only a ':' there after at
    // least one byte ends a scheme. For example, "1a:b" has no scheme, since a digit cannot come
    // first.
    if (letter || (other && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      scheme = toLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  size_t mark = rest.find('?');
  std::string_view beforeQuery = rest.substr(0, mark);
  if (mark != std::string_view::npos) {
    a.queryMark = true;
    a.rawQuery = std::string(rest.substr(mark + 1));
  }
  if (beforeQuery.empty() || beforeQuery[0] != '/') {
    if (scheme.empty()) {
      size_t slash = beforeQuery.find('/');
      // A relative reference with no scheme may not have ':' in its first segment, so "1a:b" is
      // rejected.
      if (beforeQuery.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
    }
  } else if (beforeQuery.substr(0, 2) == "//" && (!scheme.empty() || beforeQuery.substr(0, 3) != "///")) {
    std::string_view authority = beforeQuery.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (!validAuthority(authority)) return std::nullopt;
  }
  if (!validEscapes(beforeQuery)) return std::nullopt;
  // Only the scheme is lower-cased; the rest of the head keeps its original bytes.
  a.head = (scheme.empty() ? "" : scheme + ":") + std::string(beforeQuery);
  return a;
}

}  // namespace tarvelnost::url
