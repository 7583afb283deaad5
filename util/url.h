// Addresses: percent escapes, form-encoded queries, path segments, the
// host and port of an authority, and the parse of a whole address the way
// the panel's own tooling (Go's net/url) reads it, so that the same links
// are accepted and rejected everywhere in the program.
#ifndef TARVELNOST_UTIL_URL_H_
#define TARVELNOST_UTIL_URL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelnost::url {

// An ASCII hexadecimal digit.
bool isHexDigit(char c);
// Percent escapes are well formed: every "%" is followed by two hex digits.
bool validEscapes(std::string_view s);

// Form encoding of one key or value: unreserved bytes (letters, digits,
// "-_.~") as they are, space as "+", every other byte as %XX.
std::string queryEscape(std::string_view s);
// The inverse: "+" is a space, %XX a byte; nullopt for a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);
// A path segment's escapes: %XX a byte, "+" stays; nullopt for a malformed
// escape.
std::optional<std::string> pathUnescape(std::string_view s);
// One path segment (a group or node name) for a request path: letters,
// digits and "-_.~$&+:=@" as they are, every other byte as %XX.
std::string escapePathSegment(std::string_view s);

// The values of a query by key, keys in ascending byte order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Splits a raw query at "&"; pairs that do not decode, and pairs holding
// ";", are dropped.
QueryValues parseQuery(std::string_view raw);
// key=value pairs joined with "&", keys ascending, both form-encoded.
std::string encodeQuery(const QueryValues& values);

// A byte a host may hold unescaped (any non-ASCII byte, letters, digits
// and "-_.~!$&'()*+,;=:[]<>\"%").
bool validHostByte(unsigned char c);
// User information of an authority: letters, digits and
// "-._:~!$&'()*+,;=%@", with well-formed escapes.
bool validUserinfo(std::string_view userinfo);

// The host and port texts of an authority without user information:
// "[v6]" or "[v6]:port" (the first "]" closes), else split at the last ":".
// nullopt when a "[" is not closed or the bracket is followed by anything
// but ":port". The port is not examined.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> splitAuthority(std::string_view authority);

// A network address "host:port" or "[host]:port" split as Go's
// net.SplitHostPort splits it (brackets removed; the port text is not
// examined and may be empty); nullopt for anything else: no port, a host
// with ":" outside brackets, stray brackets.
std::optional<HostPort> splitHostPort(std::string_view address);

// A port number: 1 to 5 decimal digits, at most 65535 (0 included).
std::optional<int> parsePort(std::string_view text);

// The scheme, host and port of an absolute address, in lower case, with
// http's and https's default port filled in: what "the same origin"
// compares. User information is skipped; brackets stay on an IPv6 host.
// Empty parts for text without "://".
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
Origin originOf(std::string_view address);

// An address cut into the parts a query rewrite needs.
struct Address {
  std::string head;        // scheme (lower case) and everything up to the query
  std::string rawQuery;
  bool queryMark = false;  // a "?" was written, even with nothing after it
  std::string fragment;    // as written, without "#"

  // The address again with `query` as its query.
  std::string text(const std::string& query) const;
};
// nullopt where Go's parser refuses the text (control characters, a bad
// scheme, a malformed escape, a bad authority).
std::optional<Address> parseAddress(std::string_view text);

}  // namespace tarvelnost::url

#endif  // TARVELNOST_UTIL_URL_H_
