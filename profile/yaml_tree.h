// The YAML tree of subscription profiles: a document read from text, and
// the edits the runtime patch makes to it. libfyaml's event parser reads
// the text (yaml_builder.cc); aliases, merge keys and tagged keys are
// resolved while reading, so the tree holds the keys and values the core's
// decoder would see, and no mapping key carries a tag. Every scalar keeps
// the style it was written in, which keeps its type on the way back out: a
// quoted "0123" stays a quoted string, a plain 0123 stays a number.
//
// The nodes (yaml_node.h), their typing (yaml_scalar.h), their JSON form
// (yaml_json.h) and the writer (yaml_writer.h) come with this header.
#ifndef TARVELNOST_PROFILE_YAML_TREE_H_
#define TARVELNOST_PROFILE_YAML_TREE_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <string_view>

#include "profile/yaml_json.h"
#include "profile/yaml_node.h"
#include "profile/yaml_scalar.h"
#include "profile/yaml_writer.h"
#include "util/error.h"

namespace tarvelnost {

// A document: its nodes live in one arena that the document owns, and
// plain scalars point into the text it was read from.
class yamlDocument {
 public:
  // Reads the first document of `text`, which must outlive the document
  // (plain scalars point into it). No document at all gives a null root.
  // Errors carry the parser's text: syntax, invalid UTF-8, unknown
  // anchors, duplicate keys (compared as decoded), malformed merges,
  // excessive aliasing (nodes, or bytes the aliases would write), nesting
  // deeper than 512 levels once expanded, and keys with two readings: an
  // alias of "<<", a !!binary key that is not base64 of UTF-8 text, a
  // typed tag its text does not have.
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
  // A sequence of copies of `items`.
  yamlNode* sequence(std::initializer_list<const yamlNode*> items);
  yamlNode* mapping();
  // A shallow copy of a collection (own item array, shared grandchildren),
  // or of a scalar.
  yamlNode* clone(const yamlNode* node);
  // Gives a node an explicit tag (full form; the text must outlive the
  // document).
  void setTag(yamlNode* node, const char* tag);

  // Replaces the value of `key` by a copy of `value` in place (first
  // occurrence), or appends the pair when the key is absent.
  void set(yamlNode* map, std::string_view key, const yamlNode* value);
  // Removes every pair with the scalar key `key`; true when one was there.
  bool remove(yamlNode* map, std::string_view key);
  // Replaces item `index` of a sequence by a copy of `value`.
  void setItem(yamlNode* seq, uint32_t index, const yamlNode* value) { seq->items()[index] = *value; }

 private:
  friend class yamlBuilder;
  const char* copyText(std::string_view text);
  yamlNode* newNode(const yamlNode& value = yamlNode());
  yamlNode* newItems(uint32_t count);
  // Points `node` at its text or items, keeping its tag.
  void setTarget(yamlNode& node, const void* target);

  std::pmr::monotonic_buffer_resource arena_;
};

}  // namespace tarvelnost

#endif  // TARVELNOST_PROFILE_YAML_TREE_H_
