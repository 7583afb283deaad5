// One node of the YAML tree of a subscription, in 16 bytes: a subscription
// of megabytes has hundreds of thousands of nodes, and the tree is most of
// what a refresh holds besides the text itself.
//
// A node is a value: a collection's children are stored in one array of
// nodes (a mapping's as key, value, key, value ...), not as pointers to
// nodes stored elsewhere. An alias is a copy of the node it names, so it
// shares that node's text or children; whoever edits a collection that
// may be shared clones it first (yamlDocument::clone).
//
// The node holds its kind, the style its scalar was written in (which
// keeps its type on the way back out), the line it started on, its text
// (a scalar) or its children (a collection) and, rarely, an explicit tag,
// kept in a record of its own so that untagged nodes pay nothing for it.
#ifndef TARVELNOST_PROFILE_YAML_NODE_H_
#define TARVELNOST_PROFILE_YAML_NODE_H_

#include <cstdint>
#include <string_view>

namespace tarvelnost {

enum class YamlKind : uint8_t { scalar, sequence, mapping };
// How a scalar was written; decides how it is typed and written again.
enum class YamlStyle : uint8_t { plain, singleQuoted, doubleQuoted, literal, folded };

class yamlDocument;
class yamlBuilder;

class yamlNode {
 public:
  yamlNode() = default;

  YamlKind kind() const { return static_cast<YamlKind>(bits_ & kKindMask); }
  YamlStyle style() const { return static_cast<YamlStyle>((bits_ >> kStyleShift) & kStyleMask); }
  void setStyle(YamlStyle style) {
    bits_ = (bits_ & ~(kStyleMask << kStyleShift)) | (static_cast<uint32_t>(style) << kStyleShift);
  }
  // 1-based line of the node in the input; 0 when built (lines past the
  // field's range read as its largest value).
  uint32_t line() const { return bits_ >> kLineShift; }

  bool isScalar() const { return kind() == YamlKind::scalar; }
  bool isSequence() const { return kind() == YamlKind::sequence; }
  bool isMapping() const { return kind() == YamlKind::mapping; }

  // Scalar text (the value, escapes resolved) and its length.
  std::string_view text() const {
    return isScalar() ? std::string_view(static_cast<const char*>(target()), count_) : std::string_view();
  }
  uint32_t length() const { return isScalar() ? count_ : 0; }
  // Sequence items, or mapping pairs.
  uint32_t size() const { return isScalar() ? 0 : count_; }
  // The explicit tag in full form, or nullptr.
  const char* tag() const { return tagged() ? static_cast<const Tagged*>(ptr_)->tag : nullptr; }

  // Sequence: the items; mapping: key, value, key, ... (2 * size()).
  yamlNode* items() const { return isScalar() ? nullptr : static_cast<yamlNode*>(const_cast<void*>(target())); }
  yamlNode* item(uint32_t index) const { return items() + index; }
  yamlNode* key(uint32_t pair) const { return items() + 2 * pair; }
  yamlNode* value(uint32_t pair) const { return items() + 2 * pair + 1; }
  // The value of the first pair whose key is the scalar `name`, or nullptr.
  yamlNode* get(std::string_view name) const;

 private:
  friend class yamlDocument;
  friend class yamlBuilder;

  // The tag and what the node's pointer would hold without one.
  struct Tagged {
    const char* tag;
    const void* target;
  };

  static constexpr uint32_t kKindMask = 3;
  static constexpr uint32_t kStyleShift = 2;
  static constexpr uint32_t kStyleMask = 7;
  static constexpr uint32_t kTaggedBit = 1u << 5;
  static constexpr uint32_t kLineShift = 6;
  static constexpr uint32_t kMaxLine = (1u << (32 - kLineShift)) - 1;

  bool tagged() const { return (bits_ & kTaggedBit) != 0; }
  const void* target() const { return tagged() ? static_cast<const Tagged*>(ptr_)->target : ptr_; }
  void setKind(YamlKind kind) { bits_ = (bits_ & ~kKindMask) | static_cast<uint32_t>(kind); }
  void setLine(uint32_t line) {
    if (line > kMaxLine) line = kMaxLine;
    bits_ = (bits_ & ((1u << kLineShift) - 1)) | (line << kLineShift);
  }

  const void* ptr_ = "";  // text, items, or the Tagged record
  uint32_t count_ = 0;    // scalar: text length; collection: items or pairs
  uint32_t bits_ = 0;     // kind, style, tagged, line
};

static_assert(sizeof(yamlNode) == 16, "a node is 16 bytes");

}  // namespace tarvelnost

#endif  // TARVELNOST_PROFILE_YAML_NODE_H_
