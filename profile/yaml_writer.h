// The YAML writer: a tree as YAML text in block style that the core's
// decoder and YAML 1.2 readers both read back as the same values.
#ifndef TARVELNOST_PROFILE_YAML_WRITER_H_
#define TARVELNOST_PROFILE_YAML_WRITER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "profile/yaml_node.h"
#include "util/error.h"

namespace tarvelnost {

// The tree as YAML text in block style (two-space indentation, no line
// folding); an empty mapping is "{}". Anchors are not written: shared
// nodes are written out at every place. `sizeHint`, the expected size of
// the text, saves the regrowth of a large output.
std::string writeYAML(const yamlNode* root, size_t sizeHint = 0);

// Receives written text piece by piece; an error stops the writing.
using yamlSink = std::function<Error(std::string_view)>;
// The same text handed to `sink` in pieces of about 64 KiB as it is
// written, so that the whole of it is never held. Returns the sink's first
// error.
Error writeYAML(const yamlNode* root, const yamlSink& sink);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROFILE_YAML_WRITER_H_
