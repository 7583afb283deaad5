// Lines on standard output, as the command handlers print them.
#ifndef TARVELNOST_APP_OUTPUT_H_
#define TARVELNOST_APP_OUTPUT_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "util/strings.h"

namespace tarvelnost {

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

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_OUTPUT_H_
