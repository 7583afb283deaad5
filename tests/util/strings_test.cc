#include "util/strings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json_limits.h"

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
  // isBlank agrees with trimSpace(...).empty() without the copy.
  for (std::string_view text : {"", " \r\n ", "\u3000\u2009\u0085", "  a ", "\xff", "\xe3\x80"}) {
    EXPECT_EQ(isBlank(text), trimSpace(text).empty()) << quote(std::string(text));
  }
}

// Every invalid byte becomes one U+FFFD; valid text passes unchanged.
TEST(ToValidUTF8Test, ReplacesEachInvalidByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain 节点 🚀", "plain 节点 🚀"},
      {"\xff", "\uFFFD"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe4\xb8" "a", "\uFFFD\uFFFD" "a"},      // truncated sequence
      {"\xc0\xaf", "\uFFFD\uFFFD"},              // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xb0\xa1", "\uFFFD\uFFFD"},              // a GBK character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toValidUTF8(c.in), c.want) << quote(c.in);
    EXPECT_TRUE(validUTF8(toValidUTF8(c.in)));
  }
}

TEST(SanitizeForTerminalTest, ReplacesControlsAndKeepsText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"节点 A\tB", "节点 A\tB"},
      {"\x1b]0;title\x07", "\uFFFD]0;title\uFFFD"},
      {"\x1b[2J", "\uFFFD[2J"},
      {"line\r\n请输入sudo密码:", "line\uFFFD\uFFFD请输入sudo密码:"},
      {"\x7f", "\uFFFD"},
      {"\xc2\x9b" "31m", "\uFFFD" "31m"},  // C1 CSI as a code point
      {"\x9b" "31m", "\uFFFD" "31m"},      // a bare 8-bit CSI byte
      {std::string("nul\0", 4), "nul\uFFFD"},
      {"\u00a0\u0085", "\u00a0\uFFFD"},    // NEL is C1; no-break space is text
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeForTerminal(c.in), c.want) << quote(c.in);
}

TEST(EscapeC1InJSONTest, EscapesC1AndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"v":"\u001b]0;x"})", R"({"v":"\u001b]0;x"})"},  // C0 as the encoder wrote it
      {"{\"v\":\"\xc2\x9b" "31m\"}", R"({"v":"\u009b31m"})"},
      {"\"\xc2\x80\xc2\x9f\"", R"("\u0080\u009f")"},
      {"\"\u00a0节点\u00a9\"", "\"\u00a0节点\u00a9\""},  // U+00A0 on is text
      {"\"\xc2\"", "\"\xc2\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeC1InJSON(c.in), c.want) << quote(c.in);
  // What it escapes reads back as the same text.
  std::string text = "名\u0085\u009b\u00e9";
  std::string dumped = nlohmann::json(text).dump(-1, ' ', false);
  EXPECT_EQ(nlohmann::json::parse(escapeC1InJSON(dumped)).get<std::string>(), text);
}

TEST(CheckJSONLimitsTest, CountsOutsideStrings) {
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  struct Case {
    std::string text;
    bool refused;
  } cases[] = {
      {std::string(128, '[') + std::string(128, ']'), false},
      {deep, true},
      {std::string(100000, '{'), true},           // never closed
      {"[" + std::string(64, '{') + std::string(64, '}') + std::string(64, '[') + "]", false},
      {"\"" + deep + "\"", false},                 // inside a string
      {R"(["\"", ")" + deep + "\"]", false},       // an escaped quote does not end it
      {R"(["\\")" + deep, true},                   // an escaped backslash does
      {"not json [[[", false},
  };
  for (const auto& c : cases) {
    Error err = checkJSONLimits(c.text);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.text.substr(0, 30);
    if (err) {
      EXPECT_EQ(err.text(), "JSON 嵌套超过 128 层");
    }
  }
  // Values: arrays, objects, strings (keys too) and the commas before the
  // rest; commas and brackets inside strings are text.
  struct Count {
    std::string text;
    size_t values;
  } counts[] = {
      {"[]", 1},
      {R"({"a":1,"b":[2,3]})", 6},
      {R"(["a,b[{","c"])", 4},
      {"0", 0},
  };
  for (const auto& c : counts) {
    EXPECT_FALSE(checkJSONLimits(c.text, c.values)) << c.text;
    Error err = checkJSONLimits(c.text, c.values - (c.values > 0));
    EXPECT_EQ(static_cast<bool>(err), c.values > 0) << c.text;
    if (err) {
      EXPECT_EQ(err.text(), "JSON 值超过 " + std::to_string(c.values - 1) + " 个");
    }
  }
}

TEST(SafeHeaderValueTest, RefusesControlCharacters) {
  EXPECT_TRUE(safeHeaderValue("Bearer abc.DEF-123"));
  EXPECT_TRUE(safeHeaderValue("a\tb"));
  EXPECT_TRUE(safeHeaderValue(""));
  const std::string bad[] = {"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3),
                             "a\x7f", "\x1b[0m"};
  for (const std::string& value : bad) {
    EXPECT_FALSE(safeHeaderValue(value)) << quote(value);
  }
}

}  // namespace
}  // namespace tarvelnost
