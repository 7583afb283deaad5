// The command table: the lock decision read from the sub-words, and rows
// that can be run.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarvelnost {
namespace {

TEST(CommandTable, WritersAreDecidedByTheWordTheHandlerReads) {
  struct Case {
    Args args;
    bool writes;
  } cases[] = {
      {{""}, true},  // the program alone: the login wizard
      {{"login"}, true},
      {{"paths"}, false},
      {{"status", "--json"}, false},
      {{"tun"}, false},
      {{"tun", " ON "}, true},
      {{"tun", "开启"}, true},
      {{"tun", "\u0130NSTALL"}, true},
      {{"tun", "auth"}, true},
      {{"tun", "status"}, false},
      {{"tun", "bogus"}, false},
      {{"service", "run"}, true},
      {{"service", "Remove"}, true},
      {{"service", "卸载"}, true},
      {{"service", "status"}, false},
      {{"service", ""}, false},
      {{"api"}, false},
      {{"api", "refresh"}, true},
      {{"api", "Refresh"}, false},  // api reads its word as written
      {{"proxy", "on"}, false},
      {{"proxy", "env"}, false},
      {{"proxy", "run"}, false},
      // The timer's units are no file of the data directory.
      {{"autoupdate", "on"}, false},
      {{"autoupdate", "关闭"}, false},
      {{"autoupdate"}, false},
      {{"connections", "close"}, false},
      {{"traffic"}, false},
      {{"mode", "bogus"}, true},
      {{"mode", "全局"}, true},
  };
  for (const auto& c : cases) {
    const CommandRow* row = c.args[0].empty() ? &programAlone() : findCommand(c.args[0]);
    ASSERT_NE(row, nullptr) << c.args[0];
    const Args rest(c.args.begin() + 1, c.args.end());
    EXPECT_EQ(commandWrites(*row, rest), c.writes) << c.args[0] << " " << (rest.empty() ? "" : rest[0]);
  }
}

TEST(CommandTable, EveryRowCanRunAndEveryWordPicksOneSubCommand) {
  std::set<std::string_view> names;
  for (const CommandRow& row : commandTable()) {
    EXPECT_TRUE(names.insert(row.name).second) << "two rows named " << row.name;
    if (row.runs == Runs::standalone) {
      EXPECT_NE(row.standaloneHandler, nullptr) << row.name;
    } else {
      EXPECT_NE(row.handler, nullptr) << row.name;
    }
    std::set<std::string_view> words;
    for (const SubWord& sub : row.subWords) {
      ASSERT_FALSE(sub.words.empty()) << row.name;
      for (std::string_view w : sub.words) {
        EXPECT_TRUE(words.insert(w).second) << row.name << ": " << w << " picks two sub-commands";
        // Each word, typed as the table spells it, finds its own row.
        if (!w.empty()) {
          EXPECT_EQ(findSubWord(row, {std::string(w)}), &sub) << row.name << " " << w;
        }
      }
    }
  }
  EXPECT_EQ(programAlone().name, "");
  EXPECT_EQ(findCommand(""), nullptr) << "an empty word is no command";
}

}  // namespace
}  // namespace tarvelnost
