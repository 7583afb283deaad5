// A document's arena and the edits the runtime patch makes (yaml_tree.h).
// Nodes, item arrays, tag records and copied texts are carved from one
// monotonic arena that is released with the document; an edit never frees,
// it points a node at a new array or text. Item arrays hold nodes by
// value, so an append copies the array (the patch appends a handful of
// keys to a few mappings).
#include <algorithm>
#include <cstring>

#include "profile/yaml_tree.h"

namespace tarvelnost {

yamlDocument::yamlDocument() : arena_(64 * 1024) {}

const char* yamlDocument::copyText(std::string_view text) {
  char* p = static_cast<char*>(arena_.allocate(text.size() + 1, 1));
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

yamlNode* yamlDocument::newNode(const yamlNode& value) {
  return new (arena_.allocate(sizeof(yamlNode), alignof(yamlNode))) yamlNode(value);
}

yamlNode* yamlDocument::newItems(uint32_t count) {
  if (count == 0) return nullptr;
  void* p = arena_.allocate(sizeof(yamlNode) * count, alignof(yamlNode));
  return new (p) yamlNode[count];
}

void yamlDocument::setTarget(yamlNode& node, const void* target) {
  if (!node.tagged()) {
    node.ptr_ = target;
    return;
  }
  // The tag record may be shared with copies of the node: a new one.
  const char* tag = node.tag();
  node.ptr_ = new (arena_.allocate(sizeof(yamlNode::Tagged), alignof(yamlNode::Tagged)))
      yamlNode::Tagged{tag, target};
}

void yamlDocument::setTag(yamlNode* node, const char* tag) {
  const void* target = node->target();
  if (!tag) {
    node->bits_ &= ~yamlNode::kTaggedBit;
    node->ptr_ = target;
    return;
  }
  node->ptr_ = new (arena_.allocate(sizeof(yamlNode::Tagged), alignof(yamlNode::Tagged)))
      yamlNode::Tagged{tag, target};
  node->bits_ |= yamlNode::kTaggedBit;
}

yamlNode* yamlDocument::plain(std::string_view text) {
  yamlNode* n = newNode();
  n->ptr_ = copyText(text);
  n->count_ = static_cast<uint32_t>(text.size());
  return n;
}

yamlNode* yamlDocument::string(std::string_view text) {
  yamlNode* n = plain(text);
  n->setStyle(YamlStyle::doubleQuoted);
  return n;
}

yamlNode* yamlDocument::sequence(std::initializer_list<const yamlNode*> items) {
  yamlNode* n = newNode();
  n->setKind(YamlKind::sequence);
  n->count_ = static_cast<uint32_t>(items.size());
  yamlNode* stored = newItems(n->count_);
  uint32_t i = 0;
  for (const yamlNode* item : items) stored[i++] = *item;
  n->ptr_ = stored;
  return n;
}

yamlNode* yamlDocument::mapping() {
  yamlNode* n = newNode();
  n->setKind(YamlKind::mapping);
  n->ptr_ = nullptr;
  return n;
}

yamlNode* yamlDocument::clone(const yamlNode* node) {
  yamlNode* n = newNode(*node);
  if (!node->isScalar()) {
    uint32_t count = node->isMapping() ? 2 * node->size() : node->size();
    yamlNode* stored = newItems(count);
    if (count) std::copy(node->items(), node->items() + count, stored);
    setTarget(*n, stored);
  }
  return n;
}

void yamlDocument::set(yamlNode* map, std::string_view key, const yamlNode* value) {
  for (uint32_t i = 0; i < map->size(); ++i) {
    const yamlNode* k = map->key(i);
    if (k->isScalar() && k->text() == key) {
      *map->value(i) = *value;
      return;
    }
  }
  uint32_t size = map->size();
  yamlNode* stored = newItems(2 * (size + 1));
  if (size) std::copy(map->items(), map->items() + 2 * size, stored);
  stored[2 * size] = *plain(key);
  stored[2 * size + 1] = *value;
  setTarget(*map, stored);
  map->count_ = size + 1;
}

bool yamlDocument::remove(yamlNode* map, std::string_view key) {
  uint32_t kept = 0;
  yamlNode* items = map->items();
  for (uint32_t i = 0; i < map->size(); ++i) {
    const yamlNode& k = items[2 * i];
    if (k.isScalar() && k.text() == key) continue;
    items[2 * kept] = items[2 * i];
    items[2 * kept + 1] = items[2 * i + 1];
    ++kept;
  }
  bool removed = kept != map->size();
  map->count_ = kept;
  return removed;
}

yamlNode* yamlNode::get(std::string_view name) const {
  if (!isMapping()) return nullptr;
  for (uint32_t i = 0; i < size(); ++i) {
    const yamlNode* k = key(i);
    if (k->isScalar() && k->text() == name) return value(i);
  }
  return nullptr;
}

}  // namespace tarvelnost
