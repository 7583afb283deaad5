// The YAML tree: typing of scalars after the core's rules, what the reader
// refuses, and a writer whose output reads back as the same values, both
// for our own reader and for the core's decoder.
#include "profile/yaml_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/profile/yaml_check.h"
#include "util/strings.h"
#include "tests/support/testing.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::canonical;
using testing::coreRead;
using testing::coreReaderAvailable;
using testing::eraseTimestamps;
using testing::ownRead;

// Each row pairs a scalar as written with the JSON form that `ownRead` gives it. Ints appear as
// decimal strings under "!!int" and floats under "!!float". Timestamps appear as "*" once
// `eraseTimestamps` has run.
struct TypingCase {
  const char* written;   // the value as written after "v: "
  const char* expected;  // its typed JSON form
};

// Leading zeros split: "0824" and "08" hold a digit 8 and read as floats, while "0007" reads as
// int 7. One past the unsigned 64-bit maximum becomes a float, "1e400" stays a string, "yes" and
// "on" stay strings, and a zone-less "T" time or February 30 is not a timestamp.
const TypingCase kTypingCases[] = {
    {R"("0123")", R"("0123")"},
    {"'0824'", R"("0824")"},
    {"0824", R"({"!!float":824})"},
    {"08", R"({"!!float":8})"},
    {"0007", R"({"!!int":"7"})"},
    {"42", R"({"!!int":"42"})"},
    {"+12", R"({"!!int":"12"})"},
    {"-17", R"({"!!int":"-17"})"},
    {"1_000", R"({"!!int":"1000"})"},
    {"0x1F", R"({"!!int":"31"})"},
    {"0o17", R"({"!!int":"15"})"},
    {"0b101", R"({"!!int":"5"})"},
    {"-0b101", R"({"!!int":"-5"})"},
    {"-9223372036854775808", R"({"!!int":"-9223372036854775808"})"},
    {"18446744073709551615", R"({"!!int":"18446744073709551615"})"},
    {"18446744073709551616", R"({"!!float":18446744073709551616.0})"},
    {"1e3", R"({"!!float":1000})"},
    {R"("1e3")", R"("1e3")"},
    {"1e400", R"("1e400")"},
    {"3.25", R"({"!!float":3.25})"},
    {".5", R"({"!!float":0.5})"},
    {"0.", R"({"!!float":0})"},
    {"-.inf", R"({"!!float":"-Inf"})"},
    {".NaN", R"({"!!float":"NaN"})"},
    {"1.5.3", R"("1.5.3")"},
    {"12:30", R"("12:30")"},
    {"true", "true"},
    {"False", "false"},
    {"TRUE", "true"},
    {R"("true")", R"("true")"},
    {"yes", R"("yes")"},
    {"on", R"("on")"},
    {"~", "null"},
    {"null", "null"},
    {"", "null"},
    {R"("null")", R"("null")"},
    {R"("")", R"("")"},
    {"2001-12-14", R"({"!!timestamp":"*"})"},
    {"2001-12-14t21:59:43.10-05:00", R"({"!!timestamp":"*"})"},
    {"2001-12-14 21:59:43.10", R"({"!!timestamp":"*"})"},
    {"2001-12-14T21:59:43", R"("2001-12-14T21:59:43")"},
    {"2001-02-30", R"("2001-02-30")"},
    {R"("2001-12-14")", R"("2001-12-14")"},
    {"! 99", R"({"!!int":"99"})"},
    {"!!str 99", R"("99")"},
    {R"(!!int "77")", R"({"!!int":"77"})"},
    {"!custom 5", R"("5")"},
    {"中文 🚀", R"("中文 🚀")"},
};

TEST(YamlTyping, ScalarsReadAsTheCoreReadsThem) {
  std::string all;
  for (size_t i = 0; i < std::size(kTypingCases); ++i) {
    const TypingCase& c = kTypingCases[i];
    // Each case is read alone first, so a failure names the one written form that reads wrongly.
    std::string doc = std::string("v: ") + c.written + "\n";
    json own = ownRead(doc);
    ASSERT_TRUE(own.is_object()) << doc;
    eraseTimestamps(own);
    EXPECT_EQ(own["v"], json::parse(c.expected)) << "written: " << c.written;
    // The same cases are also gathered under keys "k0", "k1" and so on, so the core's decoder
    // reads the whole table in one call.
    all += "k" + std::to_string(i) + ": " + c.written + "\n";
  }
  // When the core reader is missing, only the fixed expectations above have been checked.
  if (!testing::requireCoreReader()) return;
  std::string error;
  auto core = coreRead(all, &error);
  ASSERT_TRUE(core) << error;
  // Both sides drop timestamp values before comparing, so timestamp rows compare by kind, as in
  // the first loop.
  eraseTimestamps(*core);
  json own = ownRead(all);
  eraseTimestamps(own);
  for (size_t i = 0; i < std::size(kTypingCases); ++i) {
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(own[key], (*core)[key]) << "written: " << kTypingCases[i].written;
  }
}

// `isText` is true for plain and quoted strings and for a locally tagged scalar. It is false for
// int, null, timestamp, a sequence and a key that is not there.
TEST(YamlTyping, IsTextOnlyForStrings) {
  auto doc = yamlDocument::parse("a: x\nb: 1\nc: ~\nd: 2001-12-14\ne: \"1\"\nf: [x]\ng: !custom 5\n");
  ASSERT_TRUE(doc) << doc.error().text();
  const yamlNode* root = (*doc)->root;
  EXPECT_TRUE(isText(root->get("a")));
  EXPECT_FALSE(isText(root->get("b")));
  EXPECT_FALSE(isText(root->get("c")));
  EXPECT_FALSE(isText(root->get("d")));
  EXPECT_TRUE(isText(root->get("e")));
  EXPECT_FALSE(isText(root->get("f")));
  EXPECT_TRUE(isText(root->get("g")));
  EXPECT_FALSE(isText(root->get("missing")));
}

struct RefusedCase {
  const char* name;
  // A `std::string` rather than `const char*` lets rows hold an embedded NUL and generated inputs.
  std::string text;
  const char* error;  // part of our error text
};

// Builds nine anchored lists, "a" through "i", each after the first holding ten aliases of the one
// before. Fully expanded, "i" would hold 10^9 scalars, while the text stays under a kilobyte.
std::string billionLaughs() {
  std::string s = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string name(1, c);
    s += name + ": &" + name + " [";
    // The first element gets "*" and later ones ", *", so each flow list stays well formed.
    for (int i = 0; i < 10; ++i) s += (i ? ", *" : "*") + prev;
    s += "]\n";
    prev = name;
  }
  return s;
}

// Each input must fail in our parser with an error containing the given fragment. When the core's
// decoder is present, it must refuse the same text as well.
TEST(YamlReader, RefusesWhatTheCoreRefuses) {
  const RefusedCase cases[] = {
      {"duplicate key", "a: 1\nb: 2\na: 3\n", "line 3: mapping key \"a\" already defined at line 1"},
      {"duplicate key in flow", "p: {x: 1, x: 2}\n", "mapping key \"x\" already defined"},
      {"duplicate quoted and plain", "\"1\": a\n1: b\n", "already defined"},
      {"two merge keys", "b: &b {x: 1}\nm:\n  <<: *b\n  <<: *b\n", "mapping key \"<<\" already defined"},
      {"unknown anchor", "a: *nowhere\n", "unknown anchor 'nowhere' referenced"},
      {"alias inside its own anchor", "a: &a [1, *a]\n", "unknown anchor 'a' referenced"},
      {"unclosed flow", "a: [1, 2\n", "line "},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "line "},
      {"invalid UTF-8", "a: \xc3\x28\n", "invalid UTF-8"},
      // Characters the core's decoder refuses anywhere, quoted or not.
      {"NUL", std::string("a: x\0y\n", 7), "control characters are not allowed"},
      {"C0 control in quotes", "a: \"x\x01y\"\n", "control characters are not allowed"},
      {"DEL", "a: x\x7fy\n", "control characters are not allowed"},
      {"C1 control", "a: \"x\xc2\x80y\"\n", "control characters are not allowed"},
      {"U+FFFF", "a: \"x\xef\xbf\xbfy\"\n", "control characters are not allowed"},
      {"merge of a scalar", "x: &x 1\nm:\n  <<: *x\n", "map merge requires map or sequence of maps"},
      {"merge list with a scalar", "m:\n  <<: [{a: 1}, 2]\n", "map merge requires"},
      {"excessive aliasing", billionLaughs(), "excessive aliasing"},
      {"nested past the bound", "a: " + std::string(100000, '['), "line 1: document nested too deeply"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = yamlDocument::parse(c.text);
    ASSERT_FALSE(doc);
    // `find` on a fragment rather than equality keeps line prefixes and wording around the
    // fragment free to differ.
    EXPECT_NE(doc.error().text().find(c.error), std::string::npos) << doc.error().text();
    if (coreReaderAvailable()) {
      EXPECT_FALSE(coreRead(c.text)) << "the core reads it";
    }
  }
}

TEST(YamlReader, DocumentShapes) {
  struct Case {
    const char* name;
    std::string text;
    const char* root;  // typed JSON of the root; "absent" for no document
  };
  // "absent" means the parse succeeds with a null root, unlike a document whose root is an
  // explicit null node. Only the first document is read, so the unclosed list after "---" raises
  // no error.
  const Case cases[] = {
      {"empty text", "", "absent"},
      {"comments only", "# nothing\n\n", "absent"},
      {"byte-order mark and blank lines", "\xEF\xBB\xBF\n\nproxies: []\n", R"({"proxies":[]})"},
      {"CRLF line ends", "a: 1\r\nb: \"x\"\r\n", R"({"a":{"!!int":"1"},"b":"x"})"},
      {"bare document marker", "---\n", "null"},
      {"null", "null\n", "null"},
      {"only the first document counts", "a: 1\n---\nb: [unclosed\n", R"({"a":{"!!int":"1"}})"},
      {"explicit end", "a: 1\n...\n", R"({"a":{"!!int":"1"}})"},
      {"sequence", "- a\n- b\n", R"(["a","b"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = yamlDocument::parse(c.text);
    ASSERT_TRUE(doc) << doc.error().text();
    if (std::string(c.root) == "absent") {
      EXPECT_EQ((*doc)->root, nullptr);
    } else {
      ASSERT_NE((*doc)->root, nullptr);
      EXPECT_EQ(canonical(*(*doc)->root), json::parse(c.root));
    }
  }
}

// An explicit key beats a merged one whatever its position, and in a merge list the earlier map
// wins, so "first-wins" takes "vmess" from `o` and "0123" from `b`. A quoted "<<" is an ordinary
// key.
TEST(YamlReader, AliasesAndMergeKeysGiveTheDecodersValues) {
  const std::string text =
      "base: &b {type: ss, port: 1, password: \"0123\"}\n"
      "other: &o {type: vmess, extra: yes}\n"
      "explicit-after: {<<: *b, port: 2}\n"
      "explicit-before:\n  port: 3\n  <<: *b\n"
      "first-wins:\n  <<: [*o, *b]\n"
      "inline: {<<: {q: 1}, r: 2}\n"
      "nested: {<<: {<<: *b, cipher: x}}\n"
      "quoted-key: {\"<<\": *b}\n"
      "alias: *b\n"
      "scalar: &s \"00:11\"\n"
      "scalar-alias: *s\n";
  json own = ownRead(text);
  EXPECT_EQ(own["explicit-after"]["port"], json::parse(R"({"!!int":"2"})"));
  EXPECT_EQ(own["explicit-before"]["port"], json::parse(R"({"!!int":"3"})"));
  EXPECT_EQ(own["first-wins"]["type"], "vmess");
  EXPECT_EQ(own["first-wins"]["password"], "0123");
  EXPECT_EQ(own["inline"], json::parse(R"({"q":{"!!int":"1"},"r":{"!!int":"2"}})"));
  EXPECT_EQ(own["nested"]["cipher"], "x");
  EXPECT_TRUE(own["quoted-key"].contains("<<"));
  EXPECT_EQ(own["scalar-alias"], "00:11");
  if (!testing::requireCoreReader()) return;
  auto core = coreRead(text);
  ASSERT_TRUE(core);
  // The whole tree is compared with the core's, so any difference in merge or alias results shows.
  EXPECT_EQ(own, *core);
}

// Reads `text`, writes it, and checks that both readers see the same values
// in the written text as in the original.
void expectRoundTrip(const std::string& text) {
  auto doc = yamlDocument::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::string written = writeYAML((*doc)->root);
  json before = ownRead(text);
  std::string error;
  json after = ownRead(written, &error);
  // `ownRead` reports through the out-parameter; a non-empty `error` means the written text did
  // not read back at all.
  ASSERT_TRUE(error.empty()) << error << "\n" << written;
  EXPECT_EQ(before, after) << written;
  // Writing is stable: the written text writes as itself.
  auto again = yamlDocument::parse(written);
  ASSERT_TRUE(again);
  // Writing the written text again must give byte-identical output.
  EXPECT_EQ(writeYAML((*again)->root), written);
  if (!coreReaderAvailable()) return;
  auto coreBefore = coreRead(text, &error);
  ASSERT_TRUE(coreBefore) << error;
  auto coreAfter = coreRead(written, &error);
  ASSERT_TRUE(coreAfter) << error << "\n" << written;
  // The core's two readings are compared with timestamps left in, so the writer must keep
  // timestamp text that the core reads identically.
  EXPECT_EQ(*coreBefore, *coreAfter) << written;
  // Timestamps are dropped only before comparing our reader with the core, as in
  // `ScalarsReadAsTheCoreReadsThem`.
  eraseTimestamps(after);
  eraseTimestamps(*coreAfter);
  EXPECT_EQ(after, *coreAfter) << "our reader and the core's differ on\n" << written;
}

// Tagged, quoted and aliased keys resolve to the key the core's decoder
// reads, merges and duplicate checks work on that key, and the written
// text carries no tag on any key.
TEST(YamlReader, KeysAreReadAsTheDecoderReadsThem) {
  struct Case {
    const char* text;
    const char* expected;  // canonical JSON, as both readers give it
  };
  // Rows show that a tagged non-string key becomes "tag:text", as in "int:12". A non-specific tag
  // on a quoted "<<" leaves it an ordinary key, while on a plain "<<" it stays a merge. An alias
  // used as a key resolves to the aliased scalar's decoded text.
  const Case cases[] = {
      {"!!merge \"<<\": {a: 1}\nb: 2\n", R"({"a":{"!!int":"1"},"b":{"!!int":"2"}})"},
      {"!<tag:yaml.org,2002:merge> '<<': {a: 1}\n", R"({"a":{"!!int":"1"}})"},
      {"! <<: {a: 1}\n", R"({"a":{"!!int":"1"}})"},
      {"! \"<<\": {a: 1}\n", R"({"<<":{"a":{"!!int":"1"}}})"},
      {"!!str <<: x\n", R"({"<<":"x"})"},
      {"'<<': x\n", R"({"<<":"x"})"},
      {"!!binary dHVubmVscw==: x\n", R"({"tunnels":"x"})"},
      {"? !!binary |\n  dHVu\n  bmVscw==\n: x\n", R"({"tunnels":"x"})"},
      {"!!binary \"\": x\n", R"({"":"x"})"},
      {"!!binary MTI=: x\n", R"({"12":"x"})"},
      {"!!str 12: x\n", R"({"12":"x"})"},
      {"!!str true: x\n", R"({"true":"x"})"},
      {"!!int 12: x\n", R"({"int:12":"x"})"},
      {"!!bool true: x\n", R"({"bool:true":"x"})"},
      {"!local key: x\n", R"({"key":"x"})"},
      {"!!merge other: x\n", R"({"other":"x"})"},
      {"k: &k !!binary dHVubmVscw==\nm: {*k : x}\n", R"({"k":"tunnels","m":{"tunnels":"x"}})"},
      // Merge precedence on the decoded key: the mapping's own key wins.
      {"!!binary YQ==: 1\n<<: {a: 2, b: 3}\n", R"({"a":{"!!int":"1"},"b":{"!!int":"3"}})"},
      {"a: 1\n!!merge '<<': {!!binary YQ==: 2, b: 3}\n", R"({"a":{"!!int":"1"},"b":{"!!int":"3"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    json own = ownRead(c.text, &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(own, json::parse(c.expected));
    auto doc = yamlDocument::parse(c.text);
    // No key of the written document carries a tag (a value may).
    std::string written = writeYAML((*doc)->root);
    for (std::string_view line : split(written, '\n')) {
      // After indentation and sequence dashes, a leading '!' would open a tag on the first node of
      // the line, which in these mappings is a key.
      size_t first = line.find_first_not_of(" -");
      EXPECT_FALSE(first != std::string_view::npos && line[first] == '!') << written;
    }
    expectRoundTrip(c.text);
  }
}

TEST(YamlReader, RefusesKeysWithTwoReadings) {
  // Copying 1 << 20 bytes for each of 1000 aliases would write about 10^9 bytes, so the byte
  // budget refuses it.
  std::string huge = "big: &big " + std::string(1 << 20, 'x') + "\nmany: [";
  for (int i = 0; i < 1000; ++i) huge += i ? ", *big" : "*big";
  huge += "]\n";
  const RefusedCase cases[] = {
      {"alias of a merge key", "x: &m <<\n*m : {a: 1}\n", "line 2: 映射键是指向 \"<<\" 的别名"},
      {"alias of a quoted <<", "x: &m '<<'\ny: {*m : {a: 1}}\n", "的别名"},
      {"duplicate once decoded", "tunnels: 1\n!!binary dHVubmVscw==: 2\n",
       "line 2: mapping key \"tunnels\" already defined at line 1"},
      {"duplicate alias and plain", "x: &k a\nm: {a: 1, *k : 2}\n", "already defined"},
      {"!!binary without padding", "!!binary dHVubmVscw: x\n", "line 1: !!binary value contains invalid base64 data"},
      {"!!binary with a space", "!!binary \"dHVu bmVscw==\": x\n", "invalid base64"},
      {"!!binary padding inside", "!!binary YQ==YQ==: x\n", "invalid base64"},
      {"!!binary not UTF-8", "!!binary /w==: x\n", "line 1: !!binary 值解码后不是 UTF-8 文本"},
      {"!!int on a word", "!!int tunnels: x\n", "line 1: 映射键 \"tunnels\" 的标签 \"tag:yaml.org,2002:int\" 无法确定其读法"},
      {"!!float on an integer", "!!float 1: x\n", "无法确定其读法"},
      {"!!null on a word", "!!null x: y\n", "无法确定其读法"},
      {"a large scalar aliased many times", huge, "excessive aliasing"},
  };
  // Unlike `RefusesWhatTheCoreRefuses`, the core's decoder is not consulted here.
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = yamlDocument::parse(c.text);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().text().find(c.error), std::string::npos) << doc.error().text();
  }
  // Below the byte budget aliases stay welcome.
  // (8 MiB written from 500 aliases; the decoder's own node ratio is not
  // reached at this count.)
  std::string fine = "big: &big " + std::string(16 << 10, 'x') + "\nmany: [";
  for (int i = 0; i < 500; ++i) fine += i ? ", *big" : "*big";
  fine += "]\n";
  // 16384 bytes times 500 aliases is about 8.2 million bytes.
  EXPECT_TRUE(yamlDocument::parse(fine));
}

// Rows show that line breaks inside the data are skipped and unused bits are not checked. Missing,
// short or inner padding, a space, and the URL-safe '-' and '_' are refused, as are decoded bytes
// that are not UTF-8.
TEST(YamlTyping, BinaryTextDecodesByGoRules) {
  struct Case {
    const char* base64;
    const char* text;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YW\r\nJj\n", "abc"},
      {"5Lit5paH", "中文"},
      {"YR==", "a"},  // unused bits are not checked
      {"YQ", nullptr},
      {"YQ=", nullptr},
      {"Y===", nullptr},
      {"====", nullptr},
      {"YQ==YQ==", nullptr},
      {"YQ==\x20", nullptr},
      {"YW-j", nullptr},
      {"YW_j", nullptr},
      {"/w==", nullptr},  // 0xFF is not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base64);
    yamlDocument doc;
    // `setTag` puts the binary tag on the fresh string scalar, so `scalarText` decodes it instead
    // of returning it as written.
    yamlNode* node = doc.string(c.base64);
    doc.setTag(node, "tag:yaml.org,2002:binary");
    auto text = scalarText(*node);
    if (c.text) {
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, c.text);
    } else {
      EXPECT_FALSE(text);
    }
  }
  yamlDocument doc;
  // Without the tag, `scalarText` returns the text as it stands.
  auto untagged = scalarText(*doc.string("YQ=="));
  ASSERT_TRUE(untagged);
  EXPECT_EQ(*untagged, "YQ==");
}

TEST(YamlWriter, TrickyFixtureReadsTheSameAfterwards) {
  expectRoundTrip(testing::readText(testing::sourcePath("tests/profile/testdata/tricky.yaml")));
}

// Every text is given every style, as value and where possible as key. The writer must fall back
// to a style that holds the text exactly, including edge whitespace, control bytes, indicators and
// long lines.
TEST(YamlWriter, EveryStyleFallsBackToOneThatHoldsTheText) {
  const std::vector<std::string> texts = {
      "", " lead", "trail ", "a: b", "a #b", "#x", "- x", "-x", "? x", ":x", "x:", "[a]", "{a}",
      "a,b", "*a", "&a", "!a", "|a", ">a", "'q'", "\"dq\"", "%a", "@a", "`a", "---", "...",
      "--- x", "a\nb", "a\n", "\na", "a\n\n", "a\n\n\n", "\n\n", "  indented\nline", "x\n  more\n",
      "tab\there", "\t lead tab", std::string("nul\0x", 5), "\x01" "ctl", "del\x7f", "nel\xc2\x85",
      "ls\xe2\x80\xa8", "bom\xef\xbb\xbf", "é", "😀", "null", "true", "0123", "1e3", "~", "<<",
      "trailing spaces  \nline", "x\n\ttabbed line\n", "x\n   \ny\n", "back\\slash", std::string(1500, 'k')};
  const YamlStyle styles[] = {YamlStyle::plain, YamlStyle::singleQuoted, YamlStyle::doubleQuoted,
                              YamlStyle::literal, YamlStyle::folded};
  for (YamlStyle style : styles) {
    SCOPED_TRACE(static_cast<int>(style));
    yamlDocument doc;
    doc.root = doc.mapping();
    json expected = json::object();
    for (size_t i = 0; i < texts.size(); ++i) {
      yamlNode* value = doc.plain(texts[i]);
      value->setStyle(style);
      yamlNode* key = doc.plain(texts[i]);
      key->setStyle(style);
      yamlNode* pair = doc.mapping();
      doc.set(pair, "value", value);
      // The text as a key as well, where it reads as a text key.
      if (scalarType(*key) == YamlType::string) {
        yamlNode* keyed = doc.mapping();
        doc.set(keyed, "placeholder", doc.plain("k"));
        // The placeholder's first item is overwritten with the styled key node, so the written key
        // carries the tested text and style.
        keyed->items()[0] = *key;
        doc.set(pair, "keyed", keyed);
      }
      doc.set(doc.root, "t" + std::to_string(i), pair);
      // The expectation comes from the tree in memory, so the check is that writing and reading
      // reproduce the tree, whatever style was asked for.
      expected["t" + std::to_string(i)] = canonical(*pair);
    }
    std::string written = writeYAML(doc.root);
    std::string error;
    json own = ownRead(written, &error);
    ASSERT_TRUE(error.empty()) << error << "\n" << written;
    EXPECT_EQ(own, expected) << written;
    // `continue` keeps the remaining styles checked when the core reader is absent.
    if (!coreReaderAvailable()) continue;
    auto core = coreRead(written, &error);
    ASSERT_TRUE(core) << error << "\n" << written;
    EXPECT_EQ(*core, expected) << written;
  }
}

TEST(YamlDocument, RefusesComplexKeys) {
  // The last one was found by fuzzing: written back, a mapping key holding
  // a "? key" entry read again with an extra null key.
  for (const char* text : {"? [complex, key]\n: value\n", "? {a: 1}\n: {b: 2}\n",
                           "? {n: {? !<!?> k : !}}\n: \nz: 1\n"}) {
    auto doc = yamlDocument::parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_NE(doc.error().text().find("mapping key is not a scalar"), std::string::npos);
  }
}

TEST(YamlWriter, VerbatimTagsStayReadable) {
  // Found by fuzzing: "%22" decodes to '"', which a verbatim tag may not hold.
  const std::string text = "s: !22222%22 \"b\"\nt: !a%7Bb%7D 1\nu: !%232 2\n";
  auto doc = yamlDocument::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::string written = writeYAML((*doc)->root);
  // Both readings must agree, so a verbatim tag holding a character it may not carry is written in
  // a form that reads back the same.
  EXPECT_EQ(ownRead(written), ownRead(text)) << written;
}

TEST(YamlWriter, QuotesInsideSingleQuotedTextGoInDoubleQuotes) {
  // Found by fuzzing: long runs of '' read back differently, so text with a
  // quote is never written single-quoted.
  const std::string text = "k: 'it''s'\n";
  auto doc = yamlDocument::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::string written = writeYAML((*doc)->root);
  // The doubled quote is written as one quote inside double quotes.
  EXPECT_NE(written.find("k: \"it's\""), std::string::npos) << written;
  auto again = yamlDocument::parse(written);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(writeYAML((*again)->root), written);
}

TEST(YamlWriter, TagsAndSharedNodes) {
  const std::string text =
      "? !!str tagged\n: x\n"
      "long: &l [1, 2]\n"
      "again: *l\n"
      "tagged-map: !!map {x: 1}\n"
      "tagged-seq: !!seq [1]\n"
      "local: !thing {y: 2}\n"
      "in-seq: [!!str 1, !x {z: 3}, [], {}, null]\n";
  auto doc = yamlDocument::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::string written = writeYAML((*doc)->root);
  EXPECT_EQ(ownRead(written), ownRead(text)) << written;
  // Anchors are not written, so the shared list is written out in full at each place it appears,
  // and the result still reads the same.
  EXPECT_EQ(written.find('&'), std::string::npos) << "anchors are not written";
}

TEST(YamlWriter, EmptyAndNonMappingRoots) {
  // A null root and an empty mapping both write "{}". A sequence root writes block items, and a
  // string containing ": " is quoted.
  EXPECT_EQ(writeYAML(nullptr), "{}\n");
  yamlDocument doc;
  EXPECT_EQ(writeYAML(doc.mapping()), "{}\n");
  EXPECT_EQ(writeYAML(doc.sequence({doc.plain("a"), doc.string("1")})), "- a\n- \"1\"\n");
  EXPECT_EQ(writeYAML(doc.string("x: y")), "\"x: y\"\n");
}

TEST(YamlDocument, EditsReplaceInPlaceAppendRemoveAndClone) {
  auto parsed = yamlDocument::parse("a: 1\nb: &s {x: 1}\nc: *s\nd: 4\n");
  ASSERT_TRUE(parsed);
  yamlDocument& doc = **parsed;
  yamlNode* root = doc.root;
  // `set` on an existing key replaces the value in its place, while a new key is appended after
  // "d". A second `remove` of the same key returns false.
  doc.set(root, "b", doc.string("two"));
  doc.set(root, "e", doc.plain("5"));
  EXPECT_TRUE(doc.remove(root, "a"));
  EXPECT_FALSE(doc.remove(root, "a"));
  // The shared mapping is copied before it changes; the other place keeps
  // its value.
  yamlNode* copy = doc.clone(root->get("c"));
  doc.set(copy, "x", doc.plain("9"));
  doc.set(root, "c", copy);
  // "a" is gone, "b" holds the new string, and "c" holds the changed copy, each written out with
  // no anchor.
  EXPECT_EQ(writeYAML(root), "b: \"two\"\nc:\n  x: 9\nd: 4\ne: 5\n");
}

// Written piece by piece, the text is the same, handed over in pieces of
// about 64 KiB; the sink's first error ends the writing and is returned.
TEST(YamlWriter, SinkGetsTheSameTextInPieces) {
  std::string text = "top: {x: 1}\nlist:\n";
  // Twenty thousand entries with multi-byte names push the output past 4 * 65536 bytes, so several
  // pieces are needed.
  for (int i = 0; i < 20000; ++i) text += "  - {name: \"节点 " + std::to_string(i) + "\", port: " + std::to_string(i) + "}\n";
  auto doc = yamlDocument::parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const std::string whole = writeYAML((*doc)->root);
  ASSERT_GT(whole.size(), 4u * 65536);

  std::string joined;
  size_t pieces = 0, largest = 0;
  ASSERT_FALSE(writeYAML((*doc)->root, [&](std::string_view piece) {
    joined.append(piece);
    ++pieces;
    largest = std::max(largest, piece.size());
    return Error();
  }));
  // `EXPECT_TRUE` on `==` avoids printing the huge strings in a failure message.
  EXPECT_TRUE(joined == whole);
  // If no piece exceeds 65536 + 1024 bytes, there must be at least size / 66560 pieces; for
  // example, 300000 bytes needs at least 4.
  EXPECT_GE(pieces, whole.size() / (65536 + 1024));
  EXPECT_LT(largest, 65536u + 1024);

  size_t calls = 0;
  Error err = writeYAML((*doc)->root, [&](std::string_view) {
    ++calls;
    // An error on the second call must stop the writer, so no third call happens and that error is
    // returned.
    return calls == 2 ? Error::make("disk full") : Error();
  });
  EXPECT_EQ(err.text(), "disk full");
  EXPECT_EQ(calls, 2u);

  std::string small;
  // A null root still goes through the sink, as the "{}" text.
  ASSERT_FALSE(writeYAML(nullptr, [&](std::string_view piece) {
    small.append(piece);
    return Error();
  }));
  EXPECT_EQ(small, "{}\n");
}

}  // namespace
}  // namespace tarvelnost
