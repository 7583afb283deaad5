// Checks shared by the readers of GET /proxies (the full reader and the
// quick scan), which decode a reply in place.
#ifndef TARVELNOST_CONTROL_REPLY_TEXT_H_
#define TARVELNOST_CONTROL_REPLY_TEXT_H_

#include <string>

#include "util/error.h"

namespace tarvelnost {

// In-place decoding ends at a NUL byte, which JSON never holds raw.
inline Error rejectNul(const std::string& body) {
  if (body.find('\0') != std::string::npos) return Error::make("json: invalid character '\\x00'");
  return {};
}

// Only white space (not trimSpace: that would copy the whole reply).
inline bool blankBody(const std::string& body) {
  return body.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_REPLY_TEXT_H_
