/*
 * Reads the word after a command and runs what it picks. commandWord normalises the first
 * argument, and dispatchWord finds that word in a table of SubCommand rows. dispatchSubWord first
 * resolves the arguments through the shared command table, then dispatches on the chosen
 * sub-word's first spelling.
 */
#include "app/subcommand.h"

#include "app/commands.h"
#include "util/strings.h"

namespace tarvelnost {

std::string commandWord(const Args& args) {
  if (args.empty()) return "status";
  std::string word = trimSpace(args[0]);
  // Unicode lower-casing turns exactly two non-ASCII letters into ASCII
  // ones: U+0130 (capital I with dot) and U+212A (Kelvin sign).
  std::string folded;
  // Each matched multi-byte sequence is replaced by its ASCII letter and the index skips its
  // remaining bytes. All other bytes are copied as they are.
  for (size_t i = 0; i < word.size(); ++i) {
    if (word.compare(i, 2, "\xC4\xB0") == 0) {
      folded += 'i';
      ++i;
    } else if (word.compare(i, 3, "\xE2\x84\xAA") == 0) {
      folded += 'k';
      i += 2;
    } else {
      folded += word[i];
    }
  }
  return toLower(folded);
}

Error dispatchWord(commandContext& ctx, std::string_view word,
                   const std::vector<SubCommand>& table, std::string_view usage) {
  for (const SubCommand& row : table) {
    for (std::string_view w : row.words) {
      // Rows are scanned in order and the first match wins, so a word listed in two rows runs the
      // earlier one.
      if (w == word) return row.run(ctx);
    }
  }
  return Error::make(std::string(usage));
}

Error dispatchSubWord(commandContext& ctx, std::string_view command, const Args& args,
                      const std::vector<SubCommand>& table, std::string_view usage) {
  const CommandRow* row = findCommand(command);
  const SubWord* sub = row ? findSubWord(*row, args) : nullptr;
  // An unknown command and an unmatched argument both end in the same usage error.
  if (!sub) return Error::make(std::string(usage));
  return dispatchWord(ctx, sub->words[0], table, usage);
}

}  // namespace tarvelnost
