// A YAML node as the untyped JSON value the core's decoder reads it into.
#ifndef TARVELNOST_PROFILE_YAML_JSON_H_
#define TARVELNOST_PROFILE_YAML_JSON_H_

#include <nlohmann/json_fwd.hpp>

#include "profile/yaml_node.h"

namespace tarvelnost {

// The node as an untyped JSON value, the way the core's decoder reads it
// into untyped values: null, booleans, integers, floats, texts, arrays and
// objects (keys in their text form). Timestamps give their text, !!binary
// scalars their decoded text (scalarText).
nlohmann::json yamlToJSON(const yamlNode& node);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROFILE_YAML_JSON_H_
