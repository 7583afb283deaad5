// Scalar typing after the rules of the core's decoder: which type a
// scalar has (by its tag, or for an untagged plain scalar by its text),
// and the text it gives where the core reads a text.
#ifndef TARVELNOST_PROFILE_YAML_SCALAR_H_
#define TARVELNOST_PROFILE_YAML_SCALAR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "profile/yaml_node.h"
#include "util/error.h"

namespace tarvelnost {

// The type a scalar has for the core's decoder (`other` is a tag the
// decoder does not resolve; such scalars decode as their text).
enum class YamlType : uint8_t { null, boolean, integer, floating, timestamp, string, binary, other };

// The type of a scalar as the core's decoder resolves it (plain scalars by
// the YAML 1.2 core schema with the decoder's extras: 0824 is a float,
// 1_000 an integer, 2001-12-14 a timestamp).
YamlType scalarType(const yamlNode& node);
// The type of untagged plain text `s` (null, boolean, integer, floating,
// timestamp or string).
YamlType resolvePlain(std::string_view s);
// True for a scalar that decodes as text into an untyped value (not a
// null, boolean, number or timestamp).
bool isText(const yamlNode* node);

// The text a scalar gives where the core reads a text: a !!binary
// scalar's base64 decoded by Go's rules (line breaks skipped, padding
// required), any other scalar its text. Invalid base64, and decoded bytes
// that are not UTF-8, are errors.
Result<std::string> scalarText(const yamlNode& node);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROFILE_YAML_SCALAR_H_
