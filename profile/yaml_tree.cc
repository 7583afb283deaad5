#include "profile/yaml_tree.h"

#include <libfyaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/strings.h"

namespace tarvelnost {
namespace {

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
  if (key->tag && std::string_view(key->tag) == "tag:yaml.org,2002:merge") return true;
  return key->style == YamlStyle::plain && (!key->tag || std::string_view(key->tag) == "!");
}

// Aliases may add at most this many bytes of written text, or as many as
// the document has itself when that is more: a large scalar aliased many
// times passes any node budget and would still write gigabytes.
constexpr uint64_t kMaxAliasBytes = uint64_t{16} << 20;
// Written bytes a node costs besides its text (indicator, space, line end).
constexpr uint64_t kNodeBytes = 2;

// How the decoder types an untagged plain scalar (below, with the typing).
YamlType resolvePlain(std::string_view s);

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
// read wait on one shared stack and are copied into the arena, exactly
// sized, when their collection ends.
class yamlBuilder {
 public:
  yamlBuilder(yamlDocument& doc, std::string_view input) : doc_(doc), input_(input) {}

  Error run();

 private:
  // What an alias expands to: its node, and that node's expanded size
  // (nodes and written bytes) and depth for the aliasing budgets.
  struct Anchored {
    yamlNode* node;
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
  void add(yamlNode* node, uint64_t weight, uint64_t bytes, uint32_t depth,
           const std::string& anchor);
  Error alias(fy_event* ev);
  Error endCollection();
  Error resolveKeys(yamlNode** items, uint32_t pairs);
  Error checkDuplicateKeys(yamlNode** items, uint32_t pairs);
  Result<std::vector<yamlNode*>> mergePairs(yamlNode** items, uint32_t pairs, uint64_t& weight);

  yamlDocument& doc_;
  std::string_view input_;
  std::vector<yamlNode*> stack_;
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

void yamlBuilder::add(yamlNode* node, uint64_t weight, uint64_t bytes, uint32_t depth,
                      const std::string& anchor) {
  if (!anchor.empty()) anchors_[anchor] = Anchored{node, weight, bytes, depth};
  if (frames_.empty()) {
    doc_.root = node;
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
      yamlNode* n = doc_.newNode();
      size_t len = 0;
      const char* text = fy_token_get_text(ev->scalar.value, &len);
      if (!text) {
        text = "";
        len = 0;
      }
      if (len > std::numeric_limits<uint32_t>::max()) return Error::make("scalar too long");
      // Plain text usually lies in the input as it is: point at it.
      if (text >= input_.data() && text + len <= input_.data() + input_.size()) {
        n->data = text;
      } else {
        n->data = doc_.copyText(std::string_view(text, len));
      }
      n->length = static_cast<uint32_t>(len);
      n->style = styleOf(fy_token_scalar_style(ev->scalar.value));
      n->tag = tagOf(ev->scalar.tag);
      const fy_mark* mark = fy_token_start_mark(ev->scalar.value);
      n->line = mark ? static_cast<uint32_t>(mark->line + 1) : 0;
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
      (stack_.size() - frames_.back().mark) % 2 == 0 && target.node->isScalar() &&
      target.node->text() == "<<") {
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
  yamlNode* n = doc_.newNode();
  n->kind = f.kind;
  n->line = f.line;
  n->tag = f.tag;
  uint64_t weight = f.weight;
  yamlNode** items = stack_.data() + f.mark;
  if (f.kind == YamlKind::mapping) {
    uint32_t pairs = static_cast<uint32_t>(count / 2);
    TRY(resolveKeys(items, pairs));
    TRY(checkDuplicateKeys(items, pairs));
    bool merges = false;
    for (uint32_t i = 0; i < pairs && !merges; ++i) merges = isMergeKey(items[2 * i]);
    if (merges) {
      auto merged = mergePairs(items, pairs, weight);
      if (!merged) return merged.error();
      n->size = static_cast<uint32_t>(merged->size() / 2);
      n->items = doc_.newItems(static_cast<uint32_t>(merged->size()));
      std::copy(merged->begin(), merged->end(), n->items);
    } else {
      n->size = pairs;
      n->items = doc_.newItems(static_cast<uint32_t>(count));
      std::copy(items, items + count, n->items);
    }
  } else {
    n->size = static_cast<uint32_t>(count);
    n->items = doc_.newItems(static_cast<uint32_t>(count));
    std::copy(items, items + count, n->items);
  }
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
Error yamlBuilder::resolveKeys(yamlNode** items, uint32_t pairs) {
  for (uint32_t i = 0; i < pairs; ++i) {
    yamlNode* k = items[2 * i];
    if (!k->isScalar() || !k->tag || isMergeKey(k)) continue;
    YamlType type = scalarType(*k);
    yamlNode* resolved = doc_.newNode();
    resolved->line = k->line;
    if (type == YamlType::string || type == YamlType::binary || type == YamlType::other) {
      std::string_view text = k->text();
      std::string decoded;
      if (type == YamlType::binary) {
        auto binary = scalarText(*k);
        if (!binary) return Error::wrap(lineText(k->line), binary.error());
        decoded = std::move(*binary);
        text = decoded;
      }
      bool plain = k->style == YamlStyle::plain && text != "<<" && !text.empty() &&
                   resolvePlain(text) == YamlType::string;
      resolved->style = plain ? YamlStyle::plain : YamlStyle::doubleQuoted;
      resolved->data = text.data() == k->data ? k->data : doc_.copyText(text);
      resolved->length = static_cast<uint32_t>(text.size());
    } else if (resolvePlain(k->text()) == type) {
      resolved->data = k->data;
      resolved->length = k->length;
    } else {
      return Error::make(lineText(k->line) + ": 映射键 " + quote(k->text()) + " 的标签 " +
                         quote(k->tag) + " 无法确定其读法");
    }
    items[2 * i] = resolved;
  }
  return {};
}

// Two scalar keys of one mapping with the same text make the core refuse
// the whole profile; refuse it here, before it replaces a working one.
Error yamlBuilder::checkDuplicateKeys(yamlNode** items, uint32_t pairs) {
  // The core reads every mapping into text keys: a mapping or sequence as a
  // key makes it refuse the profile, and such keys do not round-trip
  // reliably either, so they are refused here too.
  for (uint32_t i = 0; i < pairs; ++i) {
    if (!items[2 * i]->isScalar()) {
      return Error::make(lineText(items[2 * i]->line) + ": mapping key is not a scalar");
    }
  }
  auto duplicate = [](const yamlNode* first, const yamlNode* again) {
    return Error::make(lineText(again->line) + ": mapping key " + quote(again->text()) +
                       " already defined at " + lineText(first->line));
  };
  if (pairs <= 16) {
    for (uint32_t i = 0; i < pairs; ++i) {
      const yamlNode* a = items[2 * i];
      if (!a->isScalar()) continue;
      for (uint32_t j = i + 1; j < pairs; ++j) {
        const yamlNode* b = items[2 * j];
        if (b->isScalar() && a->text() == b->text()) return duplicate(a, b);
      }
    }
    return {};
  }
  std::unordered_map<std::string_view, const yamlNode*> seen;
  seen.reserve(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    const yamlNode* k = items[2 * i];
    if (!k->isScalar()) continue;
    auto [it, fresh] = seen.emplace(k->text(), k);
    if (!fresh) return duplicate(it->second, k);
  }
  return {};
}

// Resolves the merge keys of one mapping the way the core's decoder does:
// the mapping's own keys win wherever they stand, and of several merged
// mappings the earlier one wins. Merged pairs take the place of the "<<".
Result<std::vector<yamlNode*>> yamlBuilder::mergePairs(yamlNode** items, uint32_t pairs,
                                                       uint64_t& weight) {
  std::unordered_set<std::string_view> seen;
  for (uint32_t i = 0; i < pairs; ++i) {
    const yamlNode* k = items[2 * i];
    if (k->isScalar() && !isMergeKey(k)) seen.insert(k->text());
  }
  std::vector<yamlNode*> out;
  out.reserve(2 * pairs);
  auto mergeFrom = [&](const yamlNode* source) {
    for (uint32_t j = 0; j < source->size; ++j) {
      yamlNode* k = source->key(j);
      if (k->isScalar() && !seen.insert(k->text()).second) continue;
      out.push_back(k);
      out.push_back(source->value(j));
      weight = addSat(weight, 2);
    }
  };
  for (uint32_t i = 0; i < pairs; ++i) {
    yamlNode* k = items[2 * i];
    yamlNode* v = items[2 * i + 1];
    if (!isMergeKey(k)) {
      out.push_back(k);
      out.push_back(v);
      continue;
    }
    auto bad = Error::make(lineText(k->line) +
                           ": map merge requires map or sequence of maps as the value");
    if (v->isMapping()) {
      mergeFrom(v);
    } else if (v->isSequence()) {
      for (uint32_t j = 0; j < v->size; ++j) {
        if (!v->items[j]->isMapping()) return bad;
      }
      for (uint32_t j = 0; j < v->size; ++j) mergeFrom(v->items[j]);
    } else {
      return bad;
    }
  }
  return out;
}

Error yamlBuilder::run() {
  if (!validUTF8(input_)) return Error::make("invalid UTF-8 in the document");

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

yamlDocument::yamlDocument() : arena_(64 * 1024) {}

Result<std::unique_ptr<yamlDocument>> yamlDocument::parse(std::string_view text) {
  auto doc = std::make_unique<yamlDocument>();
  yamlBuilder builder(*doc, text);
  TRY(builder.run());
  return doc;
}

const char* yamlDocument::copyText(std::string_view text) {
  char* p = static_cast<char*>(arena_.allocate(text.size() + 1, 1));
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

yamlNode* yamlDocument::newNode() {
  return new (arena_.allocate(sizeof(yamlNode), alignof(yamlNode))) yamlNode();
}

yamlNode** yamlDocument::newItems(uint32_t count) {
  if (count == 0) return nullptr;
  return static_cast<yamlNode**>(arena_.allocate(sizeof(yamlNode*) * count, alignof(yamlNode*)));
}

yamlNode* yamlDocument::plain(std::string_view text) {
  yamlNode* n = newNode();
  n->data = copyText(text);
  n->length = static_cast<uint32_t>(text.size());
  return n;
}

yamlNode* yamlDocument::string(std::string_view text) {
  yamlNode* n = plain(text);
  n->style = YamlStyle::doubleQuoted;
  return n;
}

yamlNode* yamlDocument::sequence(std::initializer_list<yamlNode*> items) {
  yamlNode* n = newNode();
  n->kind = YamlKind::sequence;
  n->size = static_cast<uint32_t>(items.size());
  n->items = newItems(n->size);
  std::copy(items.begin(), items.end(), n->items);
  return n;
}

yamlNode* yamlDocument::mapping() {
  yamlNode* n = newNode();
  n->kind = YamlKind::mapping;
  return n;
}

yamlNode* yamlDocument::clone(const yamlNode* node) {
  yamlNode* n = newNode();
  *n = *node;
  if (!node->isScalar()) {
    uint32_t count = node->isMapping() ? 2 * node->size : node->size;
    n->items = newItems(count);
    if (count) std::copy(node->items, node->items + count, n->items);
  }
  return n;
}

void yamlDocument::set(yamlNode* map, std::string_view key, yamlNode* value) {
  for (uint32_t i = 0; i < map->size; ++i) {
    const yamlNode* k = map->key(i);
    if (k->isScalar() && k->text() == key) {
      map->items[2 * i + 1] = value;
      return;
    }
  }
  yamlNode** items = newItems(2 * (map->size + 1));
  if (map->size) std::copy(map->items, map->items + 2 * map->size, items);
  items[2 * map->size] = plain(key);
  items[2 * map->size + 1] = value;
  map->items = items;
  ++map->size;
}

bool yamlDocument::remove(yamlNode* map, std::string_view key) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < map->size; ++i) {
    const yamlNode* k = map->key(i);
    if (k->isScalar() && k->text() == key) continue;
    map->items[2 * kept] = map->items[2 * i];
    map->items[2 * kept + 1] = map->items[2 * i + 1];
    ++kept;
  }
  bool removed = kept != map->size;
  map->size = kept;
  return removed;
}

yamlNode* yamlNode::get(std::string_view name) const {
  if (!isMapping()) return nullptr;
  for (uint32_t i = 0; i < size; ++i) {
    const yamlNode* k = key(i);
    if (k->isScalar() && k->text() == name) return value(i);
  }
  return nullptr;
}

// ---- Typing of scalars, after the rules of the core's decoder.

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseInt/ParseUint with base 0 (sign, 0x/0o/0b prefixes,
// a leading 0 for octal), on text without underscores.
bool parsesAsInteger(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view body = s.substr(i);
  int base = 10;
  if (body.size() >= 2 && body[0] == '0') {
    char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x') base = 16, body.remove_prefix(2);
    else if (p == 'b') base = 2, body.remove_prefix(2);
    else if (p == 'o') base = 8, body.remove_prefix(2);
    else base = 8, body.remove_prefix(1);
  }
  if (body.empty()) return false;
  unsigned __int128 value = 0;
  for (char c : body) {
    int d;
    if (isDigit(c)) d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    value = value * base + d;
    if (value > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  // int64 range, or uint64 range without a sign (ParseUint takes no sign).
  if (negative) return value <= (static_cast<unsigned __int128>(1) << 63);
  if (value <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return true;
  return i == 0 && value <= std::numeric_limits<uint64_t>::max();
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$ and a finite value.
bool parsesAsFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (!digits) return false;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (!digits) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp;
    if (!exp) return false;
  }
  if (i != s.size()) return false;
  // Out of range is a failed parse for the decoder: such text stays text.
  std::string copy(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  return errno != ERANGE && std::isfinite(v);
}

// A number of 1..max digits at `i`.
bool readNumber(std::string_view s, size_t& i, size_t minDigits, size_t maxDigits, int& out) {
  size_t start = i;
  out = 0;
  while (i < s.size() && isDigit(s[i]) && i - start < maxDigits) out = out * 10 + (s[i++] - '0');
  return i - start >= minDigits;
}

// The timestamp forms the decoder accepts: 2006-1-2 alone; followed by "T"
// or "t", 15:4:5, an optional fraction and a zone (Z or ±hh:mm); or
// followed by " ", 15:4:5 and an optional fraction, without a zone.
bool parsesAsTimestamp(std::string_view s) {
  size_t i = 0;
  int year, month, day;
  if (!readNumber(s, i, 4, 4, year) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!readNumber(s, i, 1, 2, month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!readNumber(s, i, 1, 2, day)) return false;
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour, minute, second;
  if (!readNumber(s, i, 1, 2, hour) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!readNumber(s, i, 1, 2, minute) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!readNumber(s, i, 1, 2, second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start || i - start > 9) return false;
  }
  if (sep == ' ') return i == s.size();
  if (i == s.size()) return false;
  if (s[i] == 'Z' && i + 1 == s.size()) return true;
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int zh, zm;
  if (!readNumber(s, i, 2, 2, zh) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!readNumber(s, i, 2, 2, zm)) return false;
  return i == s.size() && zh <= 24 && zm <= 59;
}

YamlType resolvePlain(std::string_view s) {
  static const std::unordered_map<std::string_view, YamlType> kWords = {
      {"", YamlType::null},        {"~", YamlType::null},         {"null", YamlType::null},
      {"Null", YamlType::null},    {"NULL", YamlType::null},      {"true", YamlType::boolean},
      {"True", YamlType::boolean}, {"TRUE", YamlType::boolean},   {"false", YamlType::boolean},
      {"False", YamlType::boolean}, {"FALSE", YamlType::boolean}, {".nan", YamlType::floating},
      {".NaN", YamlType::floating}, {".NAN", YamlType::floating}, {".inf", YamlType::floating},
      {".Inf", YamlType::floating}, {".INF", YamlType::floating}, {"+.inf", YamlType::floating},
      {"+.Inf", YamlType::floating}, {"+.INF", YamlType::floating}, {"-.inf", YamlType::floating},
      {"-.Inf", YamlType::floating}, {"-.INF", YamlType::floating},
  };
  if (auto it = kWords.find(s); it != kWords.end()) return it->second;
  char c = s[0];
  if (c == '.') return parsesAsFloat(s) ? YamlType::floating : YamlType::string;
  if (!(isDigit(c) || c == '+' || c == '-')) return YamlType::string;
  if (parsesAsTimestamp(s)) return YamlType::timestamp;
  std::string plain;
  plain.reserve(s.size());
  for (char ch : s) {
    if (ch != '_') plain.push_back(ch);
  }
  if (parsesAsInteger(plain)) return YamlType::integer;
  if (parsesAsFloat(plain)) return YamlType::floating;
  return YamlType::string;
}

}  // namespace

YamlType scalarType(const yamlNode& node) {
  if (!node.isScalar()) return YamlType::other;
  // The non-specific tag "!" changes nothing for the decoder: a plain
  // scalar is still resolved, a quoted one is a string.
  if (!node.tag || std::string_view(node.tag) == "!") {
    if (node.style != YamlStyle::plain) return YamlType::string;
    return resolvePlain(node.text());
  }
  std::string_view tag = node.tag;
  if (tag.substr(0, kCoreTagPrefix.size()) != kCoreTagPrefix) return YamlType::other;
  std::string_view name = tag.substr(kCoreTagPrefix.size());
  if (name == "str") return YamlType::string;
  if (name == "binary") return YamlType::binary;
  if (name == "null") return YamlType::null;
  if (name == "bool") return YamlType::boolean;
  if (name == "int") return YamlType::integer;
  if (name == "float") return YamlType::floating;
  if (name == "timestamp") return YamlType::timestamp;
  return YamlType::other;
}

bool isText(const yamlNode* node) {
  if (!node || !node->isScalar()) return false;
  // Timestamps decode as times, not texts; scalars with tags the decoder
  // does not know decode as their text.
  YamlType t = scalarType(*node);
  return t == YamlType::string || t == YamlType::binary || t == YamlType::other;
}

namespace {

// Go's base64.StdEncoding.DecodeString: line breaks are skipped, padding
// is required, and nothing may follow it.
std::optional<std::string> decodeGoBase64(std::string_view in) {
  std::string chars;
  chars.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  return decodeBase64(chars);
}

}  // namespace

Result<std::string> scalarText(const yamlNode& node) {
  if (scalarType(node) != YamlType::binary) return std::string(node.text());
  auto decoded = decodeGoBase64(node.text());
  if (!decoded) return Error::make("!!binary value contains invalid base64 data");
  if (!validUTF8(*decoded)) return Error::make("!!binary 值解码后不是 UTF-8 文本");
  return std::move(*decoded);
}

namespace {

nlohmann::json scalarJSON(const yamlNode& node) {
  std::string_view text = node.text();
  switch (scalarType(node)) {
    case YamlType::null:
      return nullptr;
    case YamlType::boolean:
      return text == "true" || text == "True" || text == "TRUE";
    case YamlType::integer: {
      std::string plain;
      for (char c : text) {
        if (c != '_') plain.push_back(c);
      }
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(plain.c_str(), &end, 0);
      // strtoll reads a leading 0 as octal like the decoder; 0o and 0b it
      // does not know.
      std::string_view body = plain;
      bool negative = !body.empty() && body[0] == '-';
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
      if (body.size() > 2 && body[0] == '0' && ((body[1] | 0x20) == 'o' || (body[1] | 0x20) == 'b')) {
        int base = (body[1] | 0x20) == 'o' ? 8 : 2;
        unsigned long long u = std::strtoull(std::string(body.substr(2)).c_str(), nullptr, base);
        return negative ? nlohmann::json(-static_cast<long long>(u)) : nlohmann::json(u);
      }
      if (errno == ERANGE && !negative) {
        return static_cast<unsigned long long>(std::strtoull(plain.c_str(), nullptr, 0));
      }
      return v;
    }
    case YamlType::floating: {
      std::string plain;
      for (char c : text) {
        if (c != '_') plain.push_back(c);
      }
      std::string lower = toLower(plain);
      if (lower == ".nan") return std::numeric_limits<double>::quiet_NaN();
      if (lower == ".inf" || lower == "+.inf") return std::numeric_limits<double>::infinity();
      if (lower == "-.inf") return -std::numeric_limits<double>::infinity();
      return std::strtod(plain.c_str(), nullptr);
    }
    case YamlType::binary: {
      // The decoded text; text the decoder would refuse stays as written.
      auto decoded = scalarText(node);
      return decoded ? *decoded : std::string(text);
    }
    default:
      return std::string(text);
  }
}

}  // namespace

nlohmann::json yamlToJSON(const yamlNode& node) {
  switch (node.kind) {
    case YamlKind::scalar:
      return scalarJSON(node);
    case YamlKind::sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (uint32_t i = 0; i < node.size; ++i) out.push_back(yamlToJSON(*node.items[i]));
      return out;
    }
    case YamlKind::mapping: {
      nlohmann::json out = nlohmann::json::object();
      for (uint32_t i = 0; i < node.size; ++i) {
        const yamlNode* k = node.key(i);
        std::string name = k->isScalar() ? std::string(k->text()) : yamlToJSON(*k).dump();
        out[name] = yamlToJSON(*node.value(i));
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace tarvelnost
