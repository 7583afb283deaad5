// The word after a command that picks what the command does.
#include "app/subcommand.h"

#include <gtest/gtest.h>

namespace tarvelnost {
namespace {

TEST(CommandWord, FirstWordTrimmedAndLowerCased) {
  struct Case {
    Args args;
    std::string word;
  } cases[] = {
      {{}, "status"},
      {{""}, ""},
      {{" \t "}, ""},
      {{"  ON  "}, "on"},
      {{"Install", "extra"}, "install"},
      {{"\u3000开启\u00a0"}, "开启"},
      {{"\u0130NSTALL"}, "install"},
      {{"STATUS", "ignored"}, "status"},
  };
  for (const auto& c : cases) EXPECT_EQ(commandWord(c.args), c.word);
}

}  // namespace
}  // namespace tarvelnost
