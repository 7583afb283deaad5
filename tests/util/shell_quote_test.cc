// Shell words in single quotes, checked as text and by a real sh.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/testing.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// The expected strings fix the exact form: the whole word goes inside single quotes, an empty word
// becomes two quotes, and each embedded single quote becomes five characters that close the quote,
// add a double-quoted quote and reopen.
TEST(ShellQuote, SingleQuotesWithFiveCharacterReplacement) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("/usr/local/bin/tarvelnost-cli"), "'/usr/local/bin/tarvelnost-cli'");
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
}

TEST(ShellQuote, RealShellGetsTheTextBackUnchanged) {
  const std::string awkward[] = {
      "",           "plain",       "two words",
      "it's",       "'",           "''",
      "\"dq\"",     "back\\slash", "$HOME $(id) `id`",
      "line\nfeed", "tab\tx",      "semi;colon && rm -rf /nonexistent",
      "*?[glob]",   "-n",          "节点 🚀",
  };
  for (const std::string& text : awkward) {
    // The quoted word is the argument to a '%s' format, so printf adds no newline and expands no
    // escapes, and a word like "-n" is data. The output must therefore equal the input byte for
    // byte.
    auto r = testing::runProgram({"/bin/sh", "-c", "printf '%s' " + shellQuote(text)});
    EXPECT_EQ(r.status, 0) << text;
    EXPECT_EQ(r.out, text);
  }
}

}  // namespace
}  // namespace tarvelnost
