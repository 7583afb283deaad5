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
// trimSpace(s).empty(), without copying `s` (which may be megabytes).
bool isBlank(std::string_view s);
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
// A single-quoted shell word that a POSIX shell (and bash, zsh) reads back
// as `text`: a quote inside becomes '"'"'; the empty text gives ''.
std::string shellQuote(std::string_view text);

// True when `s` is valid UTF-8.
bool validUTF8(std::string_view s);

// `s` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD, one replacement per byte (a JSON encoder's rule), so
// the result is always valid UTF-8.
std::string toValidUTF8(std::string_view s);

// Text from outside (a panel, the controller, a log) made safe to print on
// a terminal: C0 controls other than tab, DEL, C1 controls and invalid
// UTF-8 bytes each become U+FFFD, so no escape sequence, bell, carriage
// return or line break of the peer reaches the screen.
std::string sanitizeForTerminal(std::string_view s);

// JSON text as an encoder wrote it (valid UTF-8, C0 controls escaped) with
// each C1 control (U+0080..U+009F) written as the escape \u00XX as well,
// so printed JSON carries no control character raw; the value read back is
// the same.
std::string escapeC1InJSON(std::string_view json);

// True when `value` may be sent as an HTTP header value: no control
// character (CR, LF, NUL and the rest of C0, or DEL); tab is allowed.
bool safeHeaderValue(std::string_view value);

// Standard base64 (RFC 4648 alphabet) with its padding required: the
// decoded bytes, or nothing for any other character, a length that is not
// a multiple of four, or padding before the end.
std::optional<std::string> decodeBase64(std::string_view s);

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_STRINGS_H_
