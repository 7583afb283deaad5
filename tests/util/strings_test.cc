#include "util/strings.h"

#include <gtest/gtest.h>

namespace tarvelnost {
namespace {

TEST(QuoteTest, EscapesAsGoQuotingDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"start", R"("start")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"\xe2\x80\x8b", R"("\u200b")"},      // zero-width space
      {"\xff", R"("\xff")"},                // invalid UTF-8 byte
      {"\xe4\xb8", R"("\xe4\xb8")"},        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},        // overlong encoding
      {"节点 🚀", "\"节点 🚀\""},            // printable non-ASCII stays
      {"\U000F0000", R"("\U000f0000")"},    // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\u3000全角\u00a0"), "全角");
  EXPECT_EQ(trimSpace(" \r\n "), "");
  EXPECT_EQ(trimSpace("\xff "), "\xff");
}

}  // namespace
}  // namespace tarvelnost
