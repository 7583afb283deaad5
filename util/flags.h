// The command-option parser. Options take one or two dashes; a value
// follows as the next word or after "="; a truth option stands alone or
// takes "=true"/"=false" (also 1, 0, t, f, T, F, TRUE, FALSE, True,
// False); parsing stops at the first word that is not an option, or after
// "--". Errors carry the parser's own text and no usage is printed.
#ifndef TARVELNOST_UTIL_FLAGS_H_
#define TARVELNOST_UTIL_FLAGS_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

class FlagSet {
 public:
  // Defines options; the returned pointers stay valid for the set's life.
  bool* boolFlag(const std::string& name, bool def);
  std::string* stringFlag(const std::string& name, const std::string& def);
  int* intFlag(const std::string& name, int def);

  // Makes a word such as "-1" (a dash and decimal digits) a positional
  // word that ends option parsing, for commands that take numbers.
  void negativeNumbersArePositional() { negativeNumbers_ = true; }

  // Parses `args`. On success the remaining words are in `args()`.
  // Errors: "flag provided but not defined: -x", "flag needs an argument:
  // -x", "invalid boolean value \"v\" for -x: parse error", "invalid value
  // \"v\" for flag -x: parse error", "bad flag syntax: ---x",
  // "flag: help requested" for -h/-help/--help when not defined.
  Error parse(const std::vector<std::string>& args);

  // The positional words left after parsing.
  const std::vector<std::string>& args() const { return rest_; }
  // True when the option of exactly this name was given, whatever its value.
  bool passed(const std::string& name) const { return actual_.count(name) > 0; }

 private:
  enum class Kind { boolean, text, integer };
  struct Flag {
    Kind kind;
    bool b = false;
    std::string s;
    int i = 0;
  };
  Error set(const std::string& name, Flag& flag, const std::string& value);

  bool negativeNumbers_ = false;
  std::map<std::string, Flag> flags_;
  std::set<std::string> actual_;
  std::vector<std::string> rest_;
};

// Whether option `name` was given on the command line `set` parsed.
inline bool flagPassed(const FlagSet& set, const std::string& name) {
  return set.passed(name);
}

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_FLAGS_H_
