// Reading a document: libfyaml's events become a tree of compact nodes
// (yaml_node.h) that holds what the core's decoder would see. Aliases are
// copies of their nodes; merge keys are resolved the decoder's way (own
// keys win, earlier merged mappings win); tagged keys are resolved to
// their text; duplicate keys, keys that are collections and keys with two
// readings are refused; the decoder's aliasing budgets (expanded nodes and
// written bytes) and a nesting limit bound what aliases can expand to.
#include <libfyaml.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "profile/yaml_tree.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// Every character is one the core's decoder reads: tab, line feed,
// carriage return, printable ASCII, NEL, and the rest of Unicode but for
// the C1 controls, surrogates and U+FFFE/U+FFFF. The decoder refuses a
// document with any other ("control characters are not allowed"). The
// text is valid UTF-8.
bool printableYAML(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 ? (c != 0x09 && c != 0x0A && c != 0x0D) : c == 0x7F) return false;
      ++p;
    } else if (c < 0xE0) {
      // U+0080..U+07FF: only NEL among the C1 controls.
      if (c == 0xC2 && p[1] < 0xA0 && p[1] != 0x85) return false;
      p += 2;
    } else if (c < 0xF0) {
      // U+FFFE and U+FFFF (surrogates are not valid UTF-8).
      if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return false;
      p += 3;
    } else {
      p += 4;
    }
  }
  return true;
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Parsing is refused beyond this expanded nesting depth: the writer and the
// readers recurse, and only alias chains can push a tree this deep.
constexpr uint32_t kMaxExpandedDepth = 512;

std::string lineText(uint32_t line) { return "line " + std::to_string(line); }

// Saturating sum: expanded sizes of alias chains grow exponentially.
uint64_t addSat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The share of a decoded document that may come from alias expansion,
// the same budget the core's decoder grants before it refuses a document
// as excessively aliased.
double allowedAliasRatio(uint64_t decoded) {
  constexpr double low = 400000, high = 4000000;
  if (decoded <= low) return 0.99;
  if (decoded >= high) return 0.10;
  return 0.99 - 0.89 * ((static_cast<double>(decoded) - low) / (high - low));
}

// The decoder's merge predicate: a "<<" that is plain and untagged (or
// tagged "!"), or any "<<" tagged !!merge, quoted or not.
bool isMergeKey(const yamlNode* key) {
  if (!key->isScalar() || key->text() != "<<") return false;
  const char* tag = key->tag();
  if (tag && std::string_view(tag) == "tag:yaml.org,2002:merge") return true;
  return key->style() == YamlStyle::plain && (!tag || std::string_view(tag) == "!");
}

// Aliases may add at most this many bytes of written text, or as many as
// the document has itself when that is more: a large scalar aliased many
// times passes any node budget and would still write gigabytes.
constexpr uint64_t kMaxAliasBytes = uint64_t{16} << 20;
// Written bytes a node costs besides its text (indicator, space, line end).
constexpr uint64_t kNodeBytes = 2;

YamlStyle styleOf(fy_scalar_style style) {
  switch (style) {
    case FYSS_SINGLE_QUOTED: return YamlStyle::singleQuoted;
    case FYSS_DOUBLE_QUOTED: return YamlStyle::doubleQuoted;
    case FYSS_LITERAL: return YamlStyle::literal;
    case FYSS_FOLDED: return YamlStyle::folded;
    default: return YamlStyle::plain;
  }
}

}  // namespace

// Turns the parser's events into nodes. Children of the collections being
// read wait on one shared stack of nodes and are copied into the arena,
// exactly sized, as their collection's item array when it ends.
class yamlBuilder {
 public:
  yamlBuilder(yamlDocument& doc, std::string_view input) : doc_(doc), input_(input) {}

  Error run();

 private:
  // What an alias expands to: its node, and that node's expanded size
  // (nodes and written bytes) and depth for the aliasing budgets.
  struct Anchored {
    yamlNode node;
    uint64_t weight;
    uint64_t bytes;
    uint32_t depth;
  };
  struct Frame {
    YamlKind kind;
    uint32_t line;
    const char* tag;
    std::string anchor;
    size_t mark;                   // first child on the stack
    uint64_t weight = 1;           // expanded node count, the collection included
    uint64_t bytes = kNodeBytes;   // expanded written size
    uint32_t depth = 0;            // deepest expanded child
  };

  Error event(fy_event* ev);
  const char* tagOf(fy_token* tag);
  std::string anchorOf(fy_token* anchor);
  void add(const yamlNode& node, uint64_t weight, uint64_t bytes, uint32_t depth,
           const std::string& anchor);
  Error alias(fy_event* ev);
  Error endCollection();
  Error resolveKeys(yamlNode* items, uint32_t pairs);
  Error checkDuplicateKeys(const yamlNode* items, uint32_t pairs);
  Result<std::vector<yamlNode>> mergePairs(const yamlNode* items, uint32_t pairs, uint64_t& weight);

  yamlDocument& doc_;
  std::string_view input_;
  std::vector<yamlNode> stack_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchored> anchors_;
  uint64_t parsed_ = 0;     // nodes as written
  uint64_t expanded_ = 0;   // nodes after alias expansion (the root's weight)
  uint64_t aliasBytes_ = 0; // written bytes that aliases add
  uint32_t rootDepth_ = 0;
  bool done_ = false;
};

const char* yamlBuilder::tagOf(fy_token* tag) {
  if (!tag) return nullptr;
  size_t len = 0;
  const char* text = fy_token_get_text(tag, &len);
  if (!text) return nullptr;
  return doc_.copyText(std::string_view(text, len));
}

std::string yamlBuilder::anchorOf(fy_token* anchor) {
  if (!anchor) return {};
  size_t len = 0;
  const char* text = fy_token_get_text(anchor, &len);
  return text ? std::string(text, len) : std::string();
}

void yamlBuilder::add(const yamlNode& node, uint64_t weight, uint64_t bytes, uint32_t depth,
                      const std::string& anchor) {
  if (!anchor.empty()) anchors_[anchor] = Anchored{node, weight, bytes, depth};
  if (frames_.empty()) {
    doc_.root = doc_.newNode(node);
    expanded_ = weight;
    rootDepth_ = depth;
    return;
  }
  Frame& f = frames_.back();
  f.weight = addSat(f.weight, weight);
  f.bytes = addSat(f.bytes, bytes);
  f.depth = std::max(f.depth, depth);
  stack_.push_back(node);
}

Error yamlBuilder::event(fy_event* ev) {
  switch (ev->type) {
    case FYET_SCALAR: {
      ++parsed_;
      yamlNode n;
      size_t len = 0;
      const char* text = fy_token_get_text(ev->scalar.value, &len);
      if (!text) {
        text = "";
        len = 0;
      }
      if (len > std::numeric_limits<uint32_t>::max()) return Error::make("scalar too long");
      // Plain text usually lies in the input as it is: point at it.
      if (!(text >= input_.data() && text + len <= input_.data() + input_.size())) {
        text = doc_.copyText(std::string_view(text, len));
      }
      n.count_ = static_cast<uint32_t>(len);
      n.setStyle(styleOf(fy_token_scalar_style(ev->scalar.value)));
      const fy_mark* mark = fy_token_start_mark(ev->scalar.value);
      n.setLine(mark ? static_cast<uint32_t>(mark->line + 1) : 0);
      n.ptr_ = text;
      if (const char* tag = tagOf(ev->scalar.tag)) doc_.setTag(&n, tag);
      add(n, 1, kNodeBytes + len, 1, anchorOf(ev->scalar.anchor));
      return {};
    }
    case FYET_SEQUENCE_START:
    case FYET_MAPPING_START: {
      ++parsed_;
      bool seq = ev->type == FYET_SEQUENCE_START;
      fy_token* tag = seq ? ev->sequence_start.tag : ev->mapping_start.tag;
      fy_token* anchor = seq ? ev->sequence_start.anchor : ev->mapping_start.anchor;
      fy_token* start = seq ? ev->sequence_start.sequence_start : ev->mapping_start.mapping_start;
      Frame f;
      f.kind = seq ? YamlKind::sequence : YamlKind::mapping;
      const fy_mark* mark = start ? fy_token_start_mark(start) : nullptr;
      f.line = mark ? static_cast<uint32_t>(mark->line + 1) : 0;
      f.tag = tagOf(tag);
      f.anchor = anchorOf(anchor);
      f.mark = stack_.size();
      // Refused as it opens, before a document nested a hundred thousand
      // levels deep has built its frames.
      if (frames_.size() >= kMaxExpandedDepth) {
        return Error::make(lineText(f.line) + ": document nested too deeply");
      }
      frames_.push_back(std::move(f));
      return {};
    }
    case FYET_SEQUENCE_END:
    case FYET_MAPPING_END:
      return endCollection();
    case FYET_ALIAS:
      return alias(ev);
    case FYET_DOCUMENT_END:
      // Only the first document counts, as for the core's decoder.
      done_ = true;
      return {};
    default:
      return {};
  }
}

Error yamlBuilder::alias(fy_event* ev) {
  std::string name = anchorOf(ev->alias.anchor);
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return Error::make("unknown anchor '" + name + "' referenced");
  const Anchored& target = it->second;
  // The decoder never merges through an alias key, but the tree cannot
  // tell an alias key from its target: an alias of "<<" as a key has two
  // readings and is refused.
  if (!frames_.empty() && frames_.back().kind == YamlKind::mapping &&
      (stack_.size() - frames_.back().mark) % 2 == 0 && target.node.isScalar() &&
      target.node.text() == "<<") {
    const fy_mark* mark = fy_token_start_mark(ev->alias.anchor);
    uint32_t line = mark ? static_cast<uint32_t>(mark->line + 1) : 0;
    return Error::make(lineText(line) + ": 映射键是指向 \"<<\" 的别名，无法确定是否为合并键");
  }
  aliasBytes_ = addSat(aliasBytes_, target.bytes);
  if (aliasBytes_ > std::max<uint64_t>(kMaxAliasBytes, input_.size())) {
    return Error::make("document contains excessive aliasing");
  }
  add(target.node, target.weight, target.bytes, target.depth, {});
  return {};
}

Error yamlBuilder::endCollection() {
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  size_t count = stack_.size() - f.mark;
  if (count > std::numeric_limits<uint32_t>::max()) return Error::make("collection too large");
  yamlNode n;
  n.setKind(f.kind);
  n.setLine(f.line);
  uint64_t weight = f.weight;
  yamlNode* items = stack_.data() + f.mark;
  yamlNode* stored = nullptr;
  if (f.kind == YamlKind::mapping) {
    uint32_t pairs = static_cast<uint32_t>(count / 2);
    TRY(resolveKeys(items, pairs));
    TRY(checkDuplicateKeys(items, pairs));
    bool merges = false;
    for (uint32_t i = 0; i < pairs && !merges; ++i) merges = isMergeKey(&items[2 * i]);
    if (merges) {
      auto merged = mergePairs(items, pairs, weight);
      if (!merged) return merged.error();
      n.count_ = static_cast<uint32_t>(merged->size() / 2);
      stored = doc_.newItems(static_cast<uint32_t>(merged->size()));
      std::copy(merged->begin(), merged->end(), stored);
    } else {
      n.count_ = pairs;
      stored = doc_.newItems(static_cast<uint32_t>(count));
      std::copy(items, items + count, stored);
    }
  } else {
    n.count_ = static_cast<uint32_t>(count);
    stored = doc_.newItems(static_cast<uint32_t>(count));
    std::copy(items, items + count, stored);
  }
  n.ptr_ = stored;
  if (f.tag) doc_.setTag(&n, f.tag);
  stack_.resize(f.mark);
  uint32_t depth = f.depth + 1;
  if (depth > kMaxExpandedDepth) return Error::make(lineText(f.line) + ": document nested too deeply");
  add(n, weight, f.bytes, depth, f.anchor);
  return {};
}

// Keys as the decoder reads them, so that every later look-up, duplicate
// check and merge sees one text: a tag on a key is resolved here and never
// kept (a written tag would give the key a second reading). Texts (!!str,
// unknown tags) become untagged strings, !!binary keys their decoded text;
// a typed key (!!int ...) keeps its tag's type only when its text has that
// type without it. Merge keys are left for mergePairs.
Error yamlBuilder::resolveKeys(yamlNode* items, uint32_t pairs) {
  for (uint32_t i = 0; i < pairs; ++i) {
    const yamlNode& k = items[2 * i];
    if (!k.isScalar() || !k.tag() || isMergeKey(&k)) continue;
    YamlType type = scalarType(k);
    yamlNode resolved;
    resolved.setLine(k.line());
    if (type == YamlType::string || type == YamlType::binary || type == YamlType::other) {
      std::string_view text = k.text();
      std::string decoded;
      if (type == YamlType::binary) {
        auto binary = scalarText(k);
        if (!binary) return Error::wrap(lineText(k.line()), binary.error());
        decoded = std::move(*binary);
        text = decoded;
      }
      bool plain = k.style() == YamlStyle::plain && text != "<<" && !text.empty() &&
                   resolvePlain(text) == YamlType::string;
      resolved.setStyle(plain ? YamlStyle::plain : YamlStyle::doubleQuoted);
      resolved.ptr_ = text.data() == k.text().data() ? text.data() : doc_.copyText(text);
      resolved.count_ = static_cast<uint32_t>(text.size());
    } else if (resolvePlain(k.text()) == type) {
      resolved.ptr_ = k.text().data();
      resolved.count_ = k.length();
    } else {
      return Error::make(lineText(k.line()) + ": 映射键 " + quote(k.text()) + " 的标签 " +
                         quote(k.tag()) + " 无法确定其读法");
    }
    items[2 * i] = resolved;
  }
  return {};
}

// Two scalar keys of one mapping with the same text make the core refuse
// the whole profile; refuse it here, before it replaces a working one.
Error yamlBuilder::checkDuplicateKeys(const yamlNode* items, uint32_t pairs) {
  // The core reads every mapping into text keys: a mapping or sequence as a
  // key makes it refuse the profile, and such keys do not round-trip
  // reliably either, so they are refused here too.
  for (uint32_t i = 0; i < pairs; ++i) {
    if (!items[2 * i].isScalar()) {
      return Error::make(lineText(items[2 * i].line()) + ": mapping key is not a scalar");
    }
  }
  auto duplicate = [](const yamlNode* first, const yamlNode* again) {
    return Error::make(lineText(again->line()) + ": mapping key " + quote(again->text()) +
                       " already defined at " + lineText(first->line()));
  };
  if (pairs <= 16) {
    for (uint32_t i = 0; i < pairs; ++i) {
      const yamlNode* a = &items[2 * i];
      for (uint32_t j = i + 1; j < pairs; ++j) {
        const yamlNode* b = &items[2 * j];
        if (a->text() == b->text()) return duplicate(a, b);
      }
    }
    return {};
  }
  std::unordered_map<std::string_view, const yamlNode*> seen;
  seen.reserve(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    const yamlNode* k = &items[2 * i];
    auto [it, fresh] = seen.emplace(k->text(), k);
    if (!fresh) return duplicate(it->second, k);
  }
  return {};
}

// Resolves the merge keys of one mapping the way the core's decoder does:
// the mapping's own keys win wherever they stand, and of several merged
// mappings the earlier one wins. Merged pairs take the place of the "<<".
Result<std::vector<yamlNode>> yamlBuilder::mergePairs(const yamlNode* items, uint32_t pairs,
                                                      uint64_t& weight) {
  std::unordered_set<std::string_view> seen;
  for (uint32_t i = 0; i < pairs; ++i) {
    const yamlNode* k = &items[2 * i];
    if (k->isScalar() && !isMergeKey(k)) seen.insert(k->text());
  }
  std::vector<yamlNode> out;
  out.reserve(2 * pairs);
  auto mergeFrom = [&](const yamlNode* source) {
    for (uint32_t j = 0; j < source->size(); ++j) {
      const yamlNode* k = source->key(j);
      if (k->isScalar() && !seen.insert(k->text()).second) continue;
      out.push_back(*k);
      out.push_back(*source->value(j));
      weight = addSat(weight, 2);
    }
  };
  for (uint32_t i = 0; i < pairs; ++i) {
    const yamlNode* k = &items[2 * i];
    const yamlNode* v = &items[2 * i + 1];
    if (!isMergeKey(k)) {
      out.push_back(*k);
      out.push_back(*v);
      continue;
    }
    auto bad = Error::make(lineText(k->line()) +
                           ": map merge requires map or sequence of maps as the value");
    if (v->isMapping()) {
      mergeFrom(v);
    } else if (v->isSequence()) {
      for (uint32_t j = 0; j < v->size(); ++j) {
        if (!v->item(j)->isMapping()) return bad;
      }
      for (uint32_t j = 0; j < v->size(); ++j) mergeFrom(v->item(j));
    } else {
      return bad;
    }
  }
  return out;
}

Error yamlBuilder::run() {
  if (!validUTF8(input_)) return Error::make("invalid UTF-8 in the document");
  if (!printableYAML(input_)) return Error::make("control characters are not allowed");

  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = nullptr;
  std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)> diag(fy_diag_create(&dcfg), fy_diag_destroy);
  if (!diag) return Error::make("cannot create the YAML parser");
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DISABLE_ACCELERATORS);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)> parser(fy_parser_create(&cfg),
                                                                   fy_parser_destroy);
  if (!parser) return Error::make("cannot create the YAML parser");
  if (fy_parser_set_string(parser.get(), input_.data(), input_.size()) != 0) {
    return Error::make("cannot read the YAML text");
  }

  Error failure;
  while (!done_) {
    fy_event* ev = fy_parser_parse(parser.get());
    if (!ev) break;
    failure = event(ev);
    fy_parser_event_free(parser.get(), ev);
    if (failure) return failure;
  }
  if (!done_ && fy_parser_get_stream_error(parser.get())) {
    void* iter = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &iter)) {
      return Error::make("line " + std::to_string(e->line) + " column " + std::to_string(e->column) +
                         ": " + (e->msg ? e->msg : "invalid YAML"));
    }
    return Error::make("invalid YAML");
  }
  if (!frames_.empty()) return Error::make("unexpected end of the document");

  uint64_t fromAliases = expanded_ > parsed_ ? expanded_ - parsed_ : 0;
  if (fromAliases > 100 && expanded_ > 1000 &&
      static_cast<double>(fromAliases) / static_cast<double>(expanded_) >
          allowedAliasRatio(expanded_)) {
    return Error::make("document contains excessive aliasing");
  }
  return {};
}

Result<std::unique_ptr<yamlDocument>> yamlDocument::parse(std::string_view text) {
  auto doc = std::make_unique<yamlDocument>();
  yamlBuilder builder(*doc, text);
  TRY(builder.run());
  return doc;
}

}  // namespace tarvelnost
