// The word after a command that picks what the command does (`tun on`,
// `service install`, `proxy status`), and the table that maps such words
// to what runs.
#ifndef TARVELNOST_APP_SUBCOMMAND_H_
#define TARVELNOST_APP_SUBCOMMAND_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"

namespace tarvelnost {

// The first word after the command, trimmed of white space and lower-cased;
// "status" when no word was given (an empty word stays empty).
std::string commandWord(const Args& args);

// One row of a command's word table: the words that pick it (compared
// exactly) and what runs.
struct SubCommand {
  std::vector<std::string_view> words;
  std::function<Error(commandContext&)> run;
};

// Runs the first row of `table` whose words hold `word`; an error with
// `usage` as its text when none does.
Error dispatchWord(commandContext& ctx, std::string_view word,
                   const std::vector<SubCommand>& table, std::string_view usage);

// Runs the row of `table` named by the sub-word that `args` picks among
// those of `command`'s row in the command table (its first word, read as
// the row reads it; the table is keyed by each sub-word's first word); an
// error with `usage` as its text when none does.
Error dispatchSubWord(commandContext& ctx, std::string_view command, const Args& args,
                      const std::vector<SubCommand>& table, std::string_view usage);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_SUBCOMMAND_H_
