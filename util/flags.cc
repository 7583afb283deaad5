/*
 * Stores each defined option as a typed Flag in flags_ and hands back a pointer into it; parse
 * then walks the words, splits each option into name and value, looks the name up and passes both
 * to set, which converts by kind and records the name in actual_. Options must be defined before
 * parse, which knows only names already in flags_; the words after the options land in rest_.
 */
#include "util/flags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/strings.h"

namespace tarvelnost {
namespace {

// Each comma expression stores the result and then returns true; any other text, the empty string
// included, fails and leaves *out untouched.
bool parseBool(const std::string& v, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return *out = false, true;
  }
  return false;
}

// Integers as a base-prefix-aware parser reads them: decimal, 0x hex,
// 0o/leading-0 octal, 0b binary, optional sign and underscores between
// digits.
bool parseInt(const std::string& text, int* out) {
  // Every underscore is dropped, wherever it stands, so "1_000" reads as 1000.
  std::string v;
  for (char c : text) {
    if (c != '_') v += c;
  }
  if (v.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (v[i] == '+' || v[i] == '-') neg = v[i++] == '-';
  int base = 10;
  // Needs two characters after the sign: "0" stays decimal, "010" is octal 8, and "09" fails
  // because 9 is no octal digit.
  if (v.size() - i > 1 && v[i] == '0') {
    char p = static_cast<char>(v[i + 1] | 0x20);
    if (p == 'x') base = 16, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else base = 8, i += 1;
  }
  if (i >= v.size()) return false;
  long long value = 0;
  for (; i < v.size(); ++i) {
    int d;
    char c = v[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    value = value * base + d;
    // One past INT_MAX is let through so that the magnitude of INT_MIN can still be negated below.
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (neg) value = -value;
  if (value > INT_MAX || value < INT_MIN) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

// Defining a name again overwrites its kind and default; std::map never moves its nodes, so
// earlier pointers stay valid.
bool* FlagSet::boolFlag(const std::string& name, bool def) {
  Flag& f = flags_[name];
  f.kind = Kind::boolean;
  f.b = def;
  return &f.b;
}

std::string* FlagSet::stringFlag(const std::string& name, const std::string& def) {
  Flag& f = flags_[name];
  f.kind = Kind::text;
  f.s = def;
  return &f.s;
}

int* FlagSet::intFlag(const std::string& name, int def) {
  Flag& f = flags_[name];
  f.kind = Kind::integer;
  f.i = def;
  return &f.i;
}

Error FlagSet::set(const std::string& name, Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::boolean:
      if (!parseBool(value, &flag.b)) {
        return Error::make("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      break;
    case Kind::text:
      flag.s = value;
      break;
    case Kind::integer:
      if (!parseInt(value, &flag.i)) {
        return Error::make("invalid value " + quote(value) + " for flag -" + name + ": parse error");
      }
      break;
  }
  // Reached only after a successful conversion, so a rejected value leaves passed() false.
  actual_.insert(name);
  return {};
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    // Only digits after the dash: "-5" ends the options here instead of failing as an undefined
    // flag.
    if (negativeNumbers_ && arg.find_first_not_of("0123456789", 1) == std::string::npos) break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error::make("bad flag syntax: " + arg);
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Error::make("flag: help requested");
      return Error::make("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A truth option never takes the next word: "-v false" sets true, and "false" becomes the
    // first positional word.
    if (flag.kind == Kind::boolean && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return Error::make("flag needs an argument: -" + name);
      value = args[++i];
    }
    TRY(set(name, flag, value));
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return {};
}

}  // namespace tarvelnost
