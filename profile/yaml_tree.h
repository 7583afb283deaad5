// A compact YAML tree for subscription profiles. libfyaml's event parser
// reads the text; aliases, merge keys and tagged keys are resolved while
// reading, so the tree holds the keys and values the core's decoder would
// see, and no mapping key carries a tag. Every scalar keeps
// the style it was written in, which keeps its type on the way back out: a
// quoted "0123" stays a quoted string, a plain 0123 stays a number. The
// writer emits block style.
//
// Nodes live in the document's arena and may be shared (an alias is the
// node it names), so edits replace values or clone a mapping before
// changing it rather than changing a shared node in place.
#ifndef TARVELNOST_PROFILE_YAML_TREE_H_
#define TARVELNOST_PROFILE_YAML_TREE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace tarvelnost {

enum class YamlKind : uint8_t { scalar, sequence, mapping };
// How a scalar was written; decides how it is typed and written again.
enum class YamlStyle : uint8_t { plain, singleQuoted, doubleQuoted, literal, folded };
// The type a scalar has for the core's decoder (`other` is a tag the
// decoder does not resolve; such scalars decode as their text).
enum class YamlType : uint8_t { null, boolean, integer, floating, timestamp, string, binary, other };

struct yamlNode {
  YamlKind kind = YamlKind::scalar;
  YamlStyle style = YamlStyle::plain;
  uint32_t size = 0;     // sequence items, or mapping pairs
  uint32_t line = 0;     // 1-based line of the node in the input; 0 when built
  uint32_t length = 0;   // scalar text length
  const char* data = "";            // scalar text (the value, escapes resolved)
  const char* tag = nullptr;        // explicit tag, full form, or nullptr
  yamlNode** items = nullptr;       // sequence: items; mapping: key, value, key, ...

  bool isScalar() const { return kind == YamlKind::scalar; }
  bool isSequence() const { return kind == YamlKind::sequence; }
  bool isMapping() const { return kind == YamlKind::mapping; }
  std::string_view text() const { return {data, length}; }
  yamlNode* key(uint32_t pair) const { return items[2 * pair]; }
  yamlNode* value(uint32_t pair) const { return items[2 * pair + 1]; }
  // The value of the first pair whose key is the scalar `name`, or nullptr.
  yamlNode* get(std::string_view name) const;
};

// The type of a scalar as the core's decoder resolves it (plain scalars by
// the YAML 1.2 core schema with the decoder's extras: 0824 is a float,
// 1_000 an integer, 2001-12-14 a timestamp).
YamlType scalarType(const yamlNode& node);
// True for a scalar that decodes as text into an untyped value (not a
// null, boolean, number or timestamp).
bool isText(const yamlNode* node);

// The text a scalar gives where the core reads a text: a !!binary
// scalar's base64 decoded by Go's rules (line breaks skipped, padding
// required), any other scalar its text. Invalid base64, and decoded bytes
// that are not UTF-8, are errors.
Result<std::string> scalarText(const yamlNode& node);

// The node as an untyped JSON value, the way the core's decoder reads it
// into untyped values: null, booleans, integers, floats, texts, arrays and
// objects (keys in their text form). Timestamps give their text, !!binary
// scalars their decoded text (scalarText).
nlohmann::json yamlToJSON(const yamlNode& node);

class yamlDocument {
 public:
  // Reads the first document of `text`, which must outlive the document
  // (plain scalars point into it). No document at all gives a null root.
  // Errors carry the parser's text: syntax, invalid UTF-8, unknown
  // anchors, duplicate keys (compared as decoded), malformed merges,
  // excessive aliasing (nodes, or bytes the aliases would write), and keys
  // with two readings: an alias of "<<", a !!binary key that is not base64
  // of UTF-8 text, a typed tag its text does not have.
  static Result<std::unique_ptr<yamlDocument>> parse(std::string_view text);

  yamlDocument();
  yamlDocument(const yamlDocument&) = delete;
  yamlDocument& operator=(const yamlDocument&) = delete;

  yamlNode* root = nullptr;

  // New nodes, owned by the document. `plain` is written bare and reads as
  // whatever the text resolves to (integers, booleans); `string` is written
  // in double quotes and always reads as a string.
  yamlNode* plain(std::string_view text);
  yamlNode* string(std::string_view text);
  yamlNode* sequence(std::initializer_list<yamlNode*> items);
  yamlNode* mapping();
  // A shallow copy of a collection (own item array, shared children).
  yamlNode* clone(const yamlNode* node);

  // Replaces the value of `key` in place (first occurrence), or appends
  // the pair when the key is absent.
  void set(yamlNode* map, std::string_view key, yamlNode* value);
  // Removes every pair with the scalar key `key`; true when one was there.
  bool remove(yamlNode* map, std::string_view key);
  // Replaces item `index` of a sequence.
  void setItem(yamlNode* seq, uint32_t index, yamlNode* value) { seq->items[index] = value; }

 private:
  friend class yamlBuilder;
  const char* copyText(std::string_view text);
  yamlNode* newNode();
  yamlNode** newItems(uint32_t count);

  std::pmr::monotonic_buffer_resource arena_;
};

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

#endif  // TARVELNOST_PROFILE_YAML_TREE_H_
