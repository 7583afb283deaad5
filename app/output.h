// Lines on standard output, as the command handlers print them, and notes
// on standard error.
#ifndef TARVELNOST_APP_OUTPUT_H_
#define TARVELNOST_APP_OUTPUT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/strings.h"

namespace tarvelnost {

// The one place text from outside (node and group names, log lines) reaches
// the terminal: each line without its control characters, so that a name
// or a log line cannot move the cursor, retitle the window or fake a prompt.
void printOutside(std::string_view text);

// A byte count in binary units with one decimal: "0.5 KiB", "3.2 MiB",
// "1.0 GiB" (KiB below one MiB).
std::string humanBytes(uint64_t bytes);

// `value` as indented JSON and a line feed (invalid UTF-8 replaced, C1
// controls escaped).
void printJSON(const nlohmann::json& value);

// `line` and a line feed.
inline void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// One labelled line: the label, one space, the value (a name from the
// controller or the panel, so made safe for the terminal).
inline void printLine(std::string_view label, std::string_view value) {
  std::string line(label);
  line.append(" ").append(sanitizeForTerminal(value)).append("\n");
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// One line of advice on standard error, beside a command's fixed
// output (which stays as it is on standard output).
inline void printNote(std::string_view line) {
  std::string text = sanitizeForTerminal(line);
  text.push_back('\n');
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The note that a word a command does not read looks like an option:
// "已忽略未知选项: --jsno". Words without a leading '-' are not named.
inline void noteIgnoredOptions(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (!w.empty() && w[0] == '-') printNote("已忽略未知选项: " + w);
  }
}

// The note when a group asked for by name is no user group and the main
// group was used instead.
inline void noteGroupFallback(std::string_view asked, std::string_view used) {
  printNote("没有名为 " + quote(asked) + " 的可切换代理组，已改用 " + quote(used));
}

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_OUTPUT_H_
