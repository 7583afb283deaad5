#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvelnost::url {
namespace {

TEST(Url, EscapesAndUnescapes) {
  EXPECT_EQ(queryEscape("a b/+=&é~-_."), "a+b%2F%2B%3D%26%C3%A9~-_.");
  EXPECT_EQ(escapePathSegment("组 A/%$&+:=@~"), "%E7%BB%84%20A%2F%25$&+:=@~");
  EXPECT_EQ(queryUnescape("a+b%2f%2B"), std::optional<std::string>("a b/+"));
  EXPECT_EQ(pathUnescape("a+b%2f%2B%20"), std::optional<std::string>("a+b/+ "));
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_EQ(queryUnescape(bad), std::nullopt) << bad;
    EXPECT_EQ(pathUnescape(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(validEscapes("a%20b%7e"));
  EXPECT_FALSE(validEscapes("100%"));
}

TEST(Url, QueriesDropWhatDoesNotDecode) {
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
  for (const Case& c : cases) {
    auto got = splitAuthority(c.authority);
    ASSERT_EQ(got.has_value(), c.ok) << c.authority;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.authority;
    EXPECT_EQ(got->port, c.port) << c.authority;
  }
}

TEST(Url, AddressesAsTheGoParserReadsThem) {
  auto a = parseAddress("HTTPS://h.example:8443/p/a%20th?x=1&y=2#frag");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head, "https://h.example:8443/p/a%20th");
  EXPECT_EQ(a->rawQuery, "x=1&y=2");
  EXPECT_EQ(a->text("z=3"), "https://h.example:8443/p/a%20th?z=3#frag");
  EXPECT_EQ(parseAddress("https://h/?")->text(""), "https://h/?");
  for (const char* bad : {"http://h/\x01", "1http://h", ":x", "http://h:8x/", "http://u ser@h/",
                          "http://h/%zz", "a:b#%"}) {
    EXPECT_FALSE(parseAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarvelnost::url
