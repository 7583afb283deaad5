/*
 * Checks the URL helpers against fixed cases. The helpers cover percent escaping and unescaping
 * for queries and path segments, query parsing and re-encoding, authority and host:port splitting,
 * port parsing, origin comparison and whole-address parsing. Table cases go through one function
 * each and are compared field by field. The input is streamed into every failure message, so a
 * broken case names itself.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvelnost::url {
namespace {

TEST(Url, EscapesAndUnescapes) {
  // Query escaping turns a space into "+" and escapes "/", "+", "=", "&" and both UTF-8 bytes of
  // é. It leaves "~-_." as they are.
  EXPECT_EQ(queryEscape("a b/+=&é~-_."), "a+b%2F%2B%3D%26%C3%A9~-_.");
  // A path segment keeps "$&+:=@" literal and writes a space as %20. The "/" and "%" must be
  // escaped, or they would change the path's structure.
  EXPECT_EQ(escapePathSegment("组 A/%$&+:=@~"), "%E7%BB%84%20A%2F%25$&+:=@~");
  // Only query unescaping reads "+" as a space; the path form on the next line keeps it. Both
  // accept lower-case hex digits.
  EXPECT_EQ(queryUnescape("a+b%2f%2B"), std::optional<std::string>("a b/+"));
  EXPECT_EQ(pathUnescape("a+b%2f%2B%20"), std::optional<std::string>("a+b/+ "));
  // A cut-off or non-hex escape makes both functions return nullopt rather than partly decoded
  // text.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_EQ(queryUnescape(bad), std::nullopt) << bad;
    EXPECT_EQ(pathUnescape(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(validEscapes("a%20b%7e"));
  EXPECT_FALSE(validEscapes("100%"));
}

TEST(Url, QueriesDropWhatDoesNotDecode) {
  // Here "bad" is dropped because %zz does not decode, the pair holding ";" is dropped too, and
  // the empty piece between "&&" is skipped. A bare "flag" gets an empty value. Repeated keys keep
  // their order, and encoding writes the keys sorted.
  QueryValues values = parseQuery("b=2&a=1&a=3&bad=%zz&semi=x;y&&flag");
  EXPECT_EQ(values, (QueryValues{{"a", {"1", "3"}}, {"b", {"2"}}, {"flag", {""}}}));
  EXPECT_EQ(encodeQuery(values), "a=1&a=3&b=2&flag=");
}

TEST(Url, SplitsAnAuthority) {
  struct Case {
    const char* authority;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com", true, "example.com", ""},
      {"example.com:8080", true, "example.com", "8080"},
      {"[::1]:9090", true, "::1", "9090"},
      {"[::1]", true, "::1", ""},
      {"[::1", false, "", ""},
      {"[::1]x", false, "", ""},
      {"a:b:c", true, "a:b", "c"},
  };
  // The "a:b:c" case shows that an unbracketed authority splits at its last colon. A bracketed
  // host must close, and only nothing or a ":port" may follow it.
  for (const Case& c : cases) {
    auto got = splitAuthority(c.authority);
    ASSERT_EQ(got.has_value(), c.ok) << c.authority;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.authority;
    EXPECT_EQ(got->port, c.port) << c.authority;
  }
}

// A network address split as Go's net.SplitHostPort splits it: a
// bracketed host must be followed by the last ":", an unbracketed host
// holds no ":", and no bracket may stray.
TEST(Url, SplitsANetworkAddressAsGoDoes) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:9090", true, "127.0.0.1", "9090"},
      {":9090", true, "", "9090"},
      {"[::1]:9090", true, "::1", "9090"},
      {"host:", true, "host", ""},
      {"host", false, "", ""},
      {"::1:9090", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"[a]:8]0", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = splitHostPort(c.address);
    ASSERT_EQ(got.has_value(), c.ok) << c.address;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.address;
    EXPECT_EQ(got->port, c.port) << c.address;
  }
  // Only plain decimal digits in 0..65535 pass. A sign, an inner space, empty text and the
  // zero-padded "000080" are all refused.
  for (const auto& [text, port] : std::vector<std::pair<const char*, std::optional<int>>>{
           {"0", 0}, {"80", 80}, {"65535", 65535}, {"65536", std::nullopt}, {"", std::nullopt},
           {"+80", std::nullopt}, {"8 0", std::nullopt}, {"000080", std::nullopt}}) {
    EXPECT_EQ(parsePort(text), port) << text;
  }
}

TEST(Url, OriginsCompareSchemeHostAndPort) {
  // The scheme and host are lower-cased, user info and path are dropped, and a missing port takes
  // the scheme's default. So a bare http host equals the same host with ":80", and text with no
  // scheme gives an empty Origin.
  EXPECT_EQ(originOf("HTTPS://User@Example.COM/x"), (Origin{"https", "example.com", "443"}));
  EXPECT_EQ(originOf("http://[::1]:8080/?q"), (Origin{"http", "[::1]", "8080"}));
  EXPECT_EQ(originOf("http://a.example"), originOf("http://a.example:80/other"));
  EXPECT_EQ(originOf("no scheme here"), Origin{});
}

TEST(Url, AddressesAsTheGoParserReadsThem) {
  // The head keeps the scheme lower-cased, the host and the still-escaped path. The query is held
  // apart. text() rebuilds the address with a replacement query and the original fragment.
  auto a = parseAddress("HTTPS://h.example:8443/p/a%20th?x=1&y=2#frag");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head, "https://h.example:8443/p/a%20th");
  EXPECT_EQ(a->rawQuery, "x=1&y=2");
  EXPECT_EQ(a->text("z=3"), "https://h.example:8443/p/a%20th?z=3#frag");
  // A lone trailing "?" survives the round trip even though the query is empty.
  EXPECT_EQ(parseAddress("https://h/?")->text(""), "https://h/?");
  // Refused in turn: a control byte, a scheme starting with a digit, an empty scheme, a
  // non-numeric port, a space in the user info, and bad escapes in the path or fragment.
  for (const char* bad : {"http://h/\x01", "1http://h", ":x", "http://h:8x/", "http://u ser@h/",
                          "http://h/%zz", "a:b#%"}) {
    EXPECT_FALSE(parseAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarvelnost::url
