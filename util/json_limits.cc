/*
 * Counts nesting depth and values in one character scan that skips string contents, failing at the
 * first point where either limit is passed.
 */
#include "util/json_limits.h"

#include <string>

namespace tarvelnost {

Error checkJSONLimits(std::string_view text, size_t maxValues) {
  size_t depth = 0, values = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        ++values;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJSONDepth) {
          return Error::make("JSON 嵌套超过 " + std::to_string(kMaxJSONDepth) + " 层");
        }
        ++values;
        break;
      case ']':
      case '}':
        // A closer at depth 0 is ignored; malformed text is left for the parser.
        if (depth > 0) --depth;
        break;
      case ',':
        // "[1,2]" counts 2 values, the bracket and the comma; bare numbers count only through
        // their comma.
        ++values;
        break;
      default:
        break;
    }
    if (values > maxValues) {
      return Error::make("JSON 值超过 " + std::to_string(maxValues) + " 个");
    }
  }
  return {};
}

}  // namespace tarvelnost
