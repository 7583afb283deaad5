#include "system/shared.h"

#include <cstdio>

#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {

std::string commandWord(const Args& args) {
  if (args.empty()) return "status";
  std::string word = trimSpace(args[0]);
  // Unicode lower-casing turns exactly two non-ASCII letters into ASCII
  // ones: U+0130 (capital I with dot) and U+212A (Kelvin sign).
  std::string folded;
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

std::optional<std::string> findSystemTool(const std::string& name) {
  for (const std::string& candidate : {name, "/usr/sbin/" + name, "/sbin/" + name}) {
    if (auto found = sys().lookPath(candidate)) return found;
  }
  return std::nullopt;
}

Error exitStatusError(int status) { return Error::make("exit status " + std::to_string(status)); }

Error runInheriting(const std::vector<std::string>& argv) {
  // The child writes to the same terminal: what we printed comes first.
  std::fflush(stdout);
  auto result = sys().run(argv, ChildOptions{});
  if (!result) return result.error();
  if (result->exitStatus != 0) return exitStatusError(result->exitStatus);
  return {};
}

}  // namespace tarvelnost
