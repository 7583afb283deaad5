// The YAML writer (yaml_writer.h). It keeps each scalar's style where that
// style can hold the value (a plain scalar stays plain, so it keeps its
// type; quoted ones stay quoted, so they stay strings) and otherwise falls
// back to double quotes, which can hold any text. Readers that treat
// U+0085, U+2028 and U+2029 as line breaks (YAML 1.1, the core's decoder)
// and readers that do not (YAML 1.2) must both read the same value, so
// those characters are only ever written escaped.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "profile/yaml_writer.h"

#include "profile/yaml_node.h"

namespace tarvelnost {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Implicit keys are limited to 1024 characters; longer ones are written
// as explicit "? " keys.
constexpr size_t kMaxImplicitKey = 1000;

// Decodes one UTF-8 sequence at `i` (the text is valid UTF-8: the parser
// checked it, and texts we create are ASCII or taken from such input).
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  uint32_t cp = c & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

// Characters that may stand unescaped outside double quotes for every
// reader: YAML's printable set minus the YAML 1.1 line breaks and the
// byte-order mark. Tab is allowed; line feed is handled by the callers.
bool safePrintable(uint32_t cp) {
  if (cp == '\t') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0) return false;  // C1 controls and U+0085
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

bool allSafe(std::string_view s, bool allowNewline) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = nextCodePoint(s, i);
    if (cp == '\n' && allowNewline) continue;
    if (!safePrintable(cp)) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Whether `s` can be written as a plain scalar in block context with the
// same text. Input plain scalars always can unless they span lines; the
// checks make the writer safe for any text.
bool canWritePlain(std::string_view s) {
  if (s.empty() || isSpace(s.front()) || isSpace(s.back())) return false;
  if (!allSafe(s, false)) return false;
  char c = s[0];
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(c) != std::string_view::npos) {
    // "-", "?" and ":" may open a plain scalar when a non-space follows.
    bool opener = c == '-' || c == '?' || c == ':';
    if (!opener || s.size() < 2 || isSpace(s[1])) return false;
  }
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && (i + 1 == s.size() || isSpace(s[i + 1]))) return false;
    if (s[i] == '#' && i > 0 && isSpace(s[i - 1])) return false;
  }
  return true;
}

// Text holding a quote goes in double quotes instead: libfyaml misreads long
// runs of doubled quotes ('') in single-quoted scalars (found by fuzzing).
bool canWriteSingleQuoted(std::string_view s) {
  return s.find('\'') == std::string_view::npos && allSafe(s, false);
}

// Literal blocks hold multi-line text readably. Text that starts with white
// space or a line break would need an indentation indicator; such text and
// text without any content line goes in double quotes instead.
bool canWriteLiteral(std::string_view s) {
  if (s.empty() || s.find('\n') == std::string_view::npos) return false;
  if (isSpace(s[0]) || s[0] == '\n') return false;
  return allSafe(s, true);
}

void appendHex(std::string& out, const char* prefix, uint32_t cp, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, static_cast<unsigned>(cp));
  out += buf;
}

void writeDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t cp = nextCodePoint(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0xA0: out += "\\_"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (safePrintable(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp <= 0xFF) {
      appendHex(out, "\\x", cp, 2);
    } else if (cp <= 0xFFFF) {
      appendHex(out, "\\u", cp, 4);
    } else {
      appendHex(out, "\\U", cp, 8);
    }
  }
  out.push_back('"');
}

void writeSingleQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

// The tag in a form every reader takes: "!!name" for the core schema,
// local "!name" as written, anything else verbatim.
std::string tagText(std::string_view tag) {
  auto simple = [](std::string_view s, bool allowBang) {
    for (char c : s) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '/' || (allowBang && c == '!');
      if (!ok) return false;
    }
    return true;
  };
  if (tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    std::string_view name = tag.substr(kCoreTagPrefix.size());
    if (!name.empty() && simple(name, false)) return "!!" + std::string(name);
  } else if (!tag.empty() && tag[0] == '!' && simple(tag.substr(1), false)) {
    return std::string(tag);
  }
  // Only URI characters may stand in a verbatim tag; the rest is
  // percent-encoded (a '"' there once made the written profile unreadable),
  // and so is '#', which libfyaml refuses there.
  auto uriChar = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-;/?:@&=+$,_.!~*'()[]").find(static_cast<char>(c)) !=
               std::string_view::npos;
  };
  std::string out = "!<";
  for (unsigned char c : tag) {
    if (!uriChar(c)) {
      appendHex(out, "%", c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('>');
  return out;
}

class Writer {
 public:
  // A piece handed to the sink; the buffer holds about this much.
  static constexpr size_t kPiece = size_t{64} << 10;

  explicit Writer(std::string& out, const yamlSink* sink = nullptr) : out_(out), sink_(sink) {}

  // Hands what is written so far to the sink, once a piece is full (or at
  // the end, `last`); the first error of the sink stays and stops it.
  void flush(bool last) {
    if (!sink_ || (!last && out_.size() < kPiece)) return;
    if (!failed_ && !out_.empty()) failed_ = (*sink_)(out_);
    out_.clear();
  }
  Error failed() const { return failed_; }

  void document(const yamlNode* root) {
    if (!root) {
      out_ += "{}\n";
      return;
    }
    if (root->tag()) out_ += "--- " + tagText(root->tag()) + "\n";
    if (root->isScalar()) {
      if (!isBareNull(*root)) writeInlineScalar(*root, false);
      out_.push_back('\n');
    } else if (root->size() == 0) {
      out_ += root->isMapping() ? "{}\n" : "[]\n";
    } else {
      body(*root, 0);
    }
  }

 private:
  static bool isBareNull(const yamlNode& n) {
    return n.isScalar() && n.length() == 0 && n.style() == YamlStyle::plain && !n.tag();
  }

  void indent(int n) { out_.append(static_cast<size_t>(n), ' '); }

  // A scalar on one line: plain, single or double quotes. Keys and roots
  // never use literal blocks.
  void writeInlineScalar(const yamlNode& n, bool key) {
    std::string_view s = n.text();
    if (n.style() == YamlStyle::plain && s.empty()) {
      // A null key needs a visible word; a tagged empty root keeps its tag.
      out_ += key ? "null" : "\"\"";
      return;
    }
    // A plain "<<" key would be read as a merge key; merges are already
    // resolved, so a "<<" key in the tree is a literal one.
    if (n.style() == YamlStyle::plain && canWritePlain(s) && !(key && s == "<<")) {
      out_.append(s);
    } else if (n.style() == YamlStyle::singleQuoted && canWriteSingleQuoted(s)) {
      writeSingleQuoted(out_, s);
    } else {
      writeDoubleQuoted(out_, s);
    }
  }

  // A scalar in value position after "key:" or "-" (the caller wrote no
  // space yet); `level` is the indentation of its parent's lines.
  void valueScalar(const yamlNode& n, int level) {
    if (n.tag()) {
      out_.push_back(' ');
      out_ += tagText(n.tag());
    }
    // An empty plain scalar is written as no content at all, as it came.
    if (n.style() == YamlStyle::plain && n.length() == 0) {
      out_.push_back('\n');
      return;
    }
    out_.push_back(' ');
    bool block = n.style() == YamlStyle::literal || n.style() == YamlStyle::folded;
    if (block && canWriteLiteral(n.text())) {
      literal(n.text(), level + 2);
      return;
    }
    writeInlineScalar(n, false);
    out_.push_back('\n');
  }

  void literal(std::string_view s, int level) {
    size_t end = s.size();
    while (end > 0 && s[end - 1] == '\n') --end;
    size_t trailing = s.size() - end;
    out_ += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    out_.push_back('\n');
    std::string_view body = s.substr(0, end);
    size_t pos = 0;
    while (pos <= body.size()) {
      size_t nl = body.find('\n', pos);
      if (nl == std::string_view::npos) nl = body.size();
      std::string_view line = body.substr(pos, nl - pos);
      if (!line.empty()) {
        indent(level);
        out_.append(line);
      }
      out_.push_back('\n');
      pos = nl + 1;
    }
    for (size_t k = 1; k < trailing; ++k) out_.push_back('\n');
  }

  // A non-empty collection's lines at indentation `level`; the first line's
  // indentation has already been written when `inlineFirst` is set.
  void body(const yamlNode& n, int level, bool inlineFirst = false) {
    if (n.isMapping()) {
      for (uint32_t i = 0; i < n.size(); ++i) {
        if (i > 0 || !inlineFirst) indent(level);
        pair(*n.key(i), *n.value(i), level);
        flush(false);
      }
    } else {
      for (uint32_t i = 0; i < n.size(); ++i) {
        if (i > 0 || !inlineFirst) indent(level);
        item("-", *n.item(i), level);
        flush(false);
      }
    }
  }

  bool implicitKey(const yamlNode& key) {
    return key.isScalar() && key.length() <= kMaxImplicitKey && !key.tag();
  }

  void pair(const yamlNode& key, const yamlNode& value, int level) {
    if (implicitKey(key)) {
      writeInlineScalar(key, true);
      out_.push_back(':');
      afterIndicator(value, level);
      return;
    }
    item("?", key, level);
    indent(level);
    item(":", value, level);
  }

  // "-", "?" or ":" followed by a node whose lines sit at level + 2.
  void item(const char* indicator, const yamlNode& n, int level) {
    out_ += indicator;
    if (!n.isScalar() && n.size() > 0 && !n.tag()) {
      out_.push_back(' ');
      body(n, level + 2, true);
      return;
    }
    afterIndicator(n, level);
  }

  // The rest of a line after "key:" or an indicator, and the node's lines.
  void afterIndicator(const yamlNode& n, int level) {
    if (n.isScalar()) {
      valueScalar(n, level);
      return;
    }
    if (n.tag()) {
      out_.push_back(' ');
      out_ += tagText(n.tag());
    }
    if (n.size() == 0) {
      out_ += n.isMapping() ? " {}\n" : " []\n";
      return;
    }
    out_.push_back('\n');
    body(n, level + 2);
  }

  std::string& out_;
  const yamlSink* sink_;
  Error failed_;
};

}  // namespace

std::string writeYAML(const yamlNode* root, size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  Writer(out).document(root);
  return out;
}

Error writeYAML(const yamlNode* root, const yamlSink& sink) {
  std::string buffer;
  buffer.reserve(Writer::kPiece + 4096);
  Writer writer(buffer, &sink);
  writer.document(root);
  writer.flush(true);
  return writer.failed();
}

}  // namespace tarvelnost
