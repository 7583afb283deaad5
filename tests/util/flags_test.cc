/*
 * Checks the command-line flag parser against one string, one bool and one int flag. A shared
 * helper registers one of each, parses a vector of arguments, and copies out either the values,
 * the leftover positionals and whether "tun" was given, or only the error text. Table cases cover
 * the accepted spellings, the option that lets negative numbers end parsing as positionals, and
 * the exact wording of each rejection.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

namespace tarvelnost {
namespace {

// On error only `error` is set; the other fields keep these defaults.
struct Parsed {
  std::string core;
  bool tun = false;
  int port = 0;
  std::vector<std::string> rest;
  bool tunPassed = false;
  std::string error;
};

Parsed parse(const std::vector<std::string>& args) {
  FlagSet set;
  std::string* core = set.stringFlag("core", "");
  bool* tun = set.boolFlag("tun", false);
  // Default 7, so a case expecting 7 shows the flag was left untouched.
  int* port = set.intFlag("port", 7);
  Parsed p;
  if (Error e = set.parse(args)) {
    p.error = e.text();
    return p;
  }
  p.core = *core;
  p.tun = *tun;
  p.port = *port;
  p.rest = set.args();
  // Tells an explicit value from the default: "--tun=false" gives tun false but tunPassed true.
  p.tunPassed = flagPassed(set, "tun");
  return p;
}

TEST(FlagSetTest, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    std::string core;
    bool tun;
    int port;
    std::vector<std::string> rest;
    bool tunPassed;
  } cases[] = {
      {{}, "", false, 7, {}, false},
      {{"-core", "/x"}, "/x", false, 7, {}, false},
      {{"--core=/y", "pos"}, "/y", false, 7, {"pos"}, false},
      {{"--core="}, "", false, 7, {}, false},
      {{"-tun"}, "", true, 7, {}, true},
      {{"--tun=false"}, "", false, 7, {}, true},
      {{"-tun=0", "-tun=T"}, "", true, 7, {}, true},
      {{"--tun=FALSE"}, "", false, 7, {}, true},
      {{"-port=0x10"}, "", false, 16, {}, false},
      {{"-port", "-3"}, "", false, -3, {}, false},
      {{"a", "-tun"}, "", false, 7, {"a", "-tun"}, false},
      {{"--", "-tun"}, "", false, 7, {"-tun"}, false},
      {{"-", "-tun"}, "", false, 7, {"-", "-tun"}, false},
      {{"-tun", "false"}, "", true, 7, {"false"}, true},
  };
  // Parsing stops at the first positional, so {"a", "-tun"} leaves -tun in rest; "--" is consumed
  // while a lone "-" is kept; a bool never takes the next word, so "-tun false" leaves "false"
  // positional; the last repeat of a flag wins.
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.core, c.core);
    EXPECT_EQ(p.tun, c.tun);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.tunPassed, c.tunPassed);
  }
}

TEST(FlagSetTest, NegativeNumbersCanBePositional) {
  FlagSet set;
  std::string* group = set.stringFlag("group", "");
  set.negativeNumbersArePositional();
  // "-2" still becomes the value of --group, but "-1" ends flag parsing, so "-x" after it is
  // positional too; "-1x" is not a number and stays an undefined flag.
  ASSERT_FALSE(set.parse({"--group", "-2", "-1", "-x"}));
  EXPECT_EQ(*group, "-2") << "an option's value is still its value";
  EXPECT_EQ(set.args(), (std::vector<std::string>{"-1", "-x"}));
  EXPECT_EQ(set.parse({"-1x"}).text(), "flag provided but not defined: -1x");
}

// A value after = is dropped from the undefined-flag report, and a double dash is shown as one.
TEST(FlagSetTest, ReportsTheParsersText) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-core"}, "flag needs an argument: -core"},
      {{"-tun=maybe"}, "invalid boolean value \"maybe\" for -tun: parse error"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"---core"}, "bad flag syntax: ---core"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).error, c.error) << c.error;
}

}  // namespace
}  // namespace tarvelnost
