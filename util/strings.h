// Small text helpers shared by every module.
#ifndef TARVELNOST_UTIL_STRINGS_H_
#define TARVELNOST_UTIL_STRINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelnost {

// Trims ASCII and Unicode white space at both ends, as a Go-style
// strings.TrimSpace does (space, \t, \n, \v, \f, \r, U+0085, U+00A0 and
// the Unicode space separators).
std::string trimSpace(std::string_view s);
// ASCII lower case.
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// Splits at each occurrence of `sep`; keeps empty pieces.
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A whole decimal integer with an optional sign, in the 64-bit range;
// nullopt for anything else.
std::optional<int64_t> parseDecimal(const std::string& text);

// `%q`: the text in double quotes with Go-style escapes: \" \\ \a \b \f \n
// \r \t \v, other control and non-printable characters as \xNN, \uNNNN or
// \UNNNNNNNN, invalid UTF-8 bytes as \xNN; printable non-ASCII as is.
std::string quote(std::string_view s);

// True when `s` is valid UTF-8.
bool validUTF8(std::string_view s);

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_STRINGS_H_
