// The pure parts of node switching: reading /proxies, choosing the main
// group, and what GLOBAL should select.
#include "control/proxies.h"

#include "control/groups.h"

#include <gtest/gtest.h>

#include "tests/support/proxy_records.h"

#include <algorithm>

namespace tarvelnost {
namespace {

using testing::dictionaryOf;
using testing::group;

using Names = std::vector<std::string_view>;

// What a command reads about `g`: its name, current member, and each
// member with the latest delay the dictionary has for it.
std::string listing(const proxy& g, const proxyDictionary& d) {
  // Flattens a group to one string so that two dictionaries can be compared with a single
  // EXPECT_EQ; a member with no record prints "none" rather than a delay. For example, group g
  // with now a and members a (last delay 87) and b (no record) gives "g|a|a=87,b=none,".
  std::string out = std::string(g.Name) + "|" + std::string(g.Now) + "|";
  for (std::string_view member : g.All) {
    const proxy* p = d.find(member);
    out.append(member).append("=").append(p ? std::to_string(p->HistoryDelay()) : "none").append(",");
  }
  return out;
}

TEST(ParseProxies, KeepsTheFieldsReadAndSkipsTheRest) {
  const char* body = R"({
    "proxies": {
      "节点选择": {"name": "节点选择", "type": "Selector", "now": "香港 01",
                  "all": ["香港 01", "\u65e5\u672c"], "history": [], "extra": {"deep": [1, {"x": null}]},
                  "alive": true, "udp": false, "hidden": 1.5},
      "香港 01": {"name": "香港 01", "type": "Shadowsocks",
                 "history": [{"time": "2024-01-01T00:00:00Z", "delay": 0}, {"time": "t", "delay": 87}]},
      "empty": null,
      "nulls": {"name": null, "all": null, "history": [null, {"delay": null}]}
    },
    "other": ["ignored", {"proxies": 5}]
  })";
  auto parsed = parseProxies(body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->size(), 4u);
  const proxy& g = *parsed->find("节点选择");
  EXPECT_EQ(g.Name, "节点选择");
  EXPECT_EQ(g.Type, "Selector");
  EXPECT_EQ(g.Now, "香港 01");
  EXPECT_EQ(g.All, (Names{"香港 01", "日本"}));
  EXPECT_EQ(g.HistoryDelay(), 0);
  const proxy& node = *parsed->find("香港 01");
  ASSERT_EQ(node.History.size(), 2u);
  EXPECT_EQ(node.History[0].Delay, 0);
  EXPECT_EQ(node.HistoryDelay(), 87);
  // A null entry still gets a record, with empty fields; only a name absent from the reply gives
  // nullptr.
  ASSERT_NE(parsed->find("empty"), nullptr);
  EXPECT_TRUE(parsed->find("empty")->Name.empty());
  EXPECT_EQ(parsed->find("missing"), nullptr);
  const proxy& nulls = *parsed->find("nulls");
  EXPECT_TRUE(nulls.All.empty());
  // A null `all` reads as empty. Null history entries are kept as entries, and a null delay counts
  // as 0.
  ASSERT_EQ(nulls.History.size(), 2u);
  EXPECT_EQ(nulls.HistoryDelay(), 0);
}

TEST(ParseProxies, RecordsStayValidWhenTheDictionaryMoves) {
  // A reply short enough for the small-string buffer, which a move copies.
  auto parsed = parseProxies(R"({"proxies":{"a":{"name":"a"}}})");
  ASSERT_TRUE(parsed.ok());
  // Moving the dictionary and then forcing the vector to reallocate must leave the records
  // readable. This holds only if they refer to storage that travels with the dictionary, not to
  // the original object.
  proxyDictionary moved = std::move(*parsed);
  std::vector<proxyDictionary> held;
  held.push_back(std::move(moved));
  held.resize(8);
  ASSERT_NE(held[0].find("a"), nullptr);
  EXPECT_EQ(held[0].find("a")->Name, "a");
  // Escapes are decoded in place.
  auto escaped = parseProxies(R"({"proxies":{"\u0041\/\"":{"name":"x\ty"}}})");
  ASSERT_TRUE(escaped.ok());
  ASSERT_NE(escaped->find("A/\""), nullptr);
  EXPECT_EQ(escaped->find("A/\"")->Name, "x\ty");
  // The 16 bytes include a NUL and "x" after the closing brace; anything after the value is
  // rejected.
  EXPECT_FALSE(parseProxies(std::string("{\"proxies\":{}}\0x", 16)).ok());
}

TEST(ParseProxies, EmptyRepliesGiveAnEmptyDictionary) {
  // Blank text, an empty object, a null or empty "proxies" and a top-level null all give an empty
  // dictionary, not an error.
  for (const char* body : {"", "  \n\t", "{}", R"({"proxies": null})", R"({"proxies": {}})", "null"}) {
    auto parsed = parseProxies(body);
    ASSERT_TRUE(parsed.ok()) << body << ": " << parsed.error().text();
    EXPECT_TRUE(parsed->empty()) << body;
  }
}

TEST(ParseProxies, MalformedOrMistypedRepliesAreErrors) {
  struct Case {
    const char* body;
    const char* error;  // a prefix of the error text
  };
  const Case cases[] = {
      {"{", "json: "},
      {R"({"proxies": {}} trailing)", "json: "},
      {"[1]", "json: cannot unmarshal array into value of type object"},
      {R"({"proxies": []})", "json: cannot unmarshal array into field proxies of type map"},
      {R"({"proxies": {"a": "x"}})", "json: cannot unmarshal string into field proxies of type proxy"},
      {R"({"proxies": {"a": {"name": 5}}})", "json: cannot unmarshal number into field name of type string"},
      {R"({"proxies": {"a": {"all": "x"}}})", "json: cannot unmarshal string into field all of type list"},
      {R"({"proxies": {"a": {"all": [true]}}})", "json: cannot unmarshal bool into field all of type string"},
      {R"({"proxies": {"a": {"history": [{"delay": 1.5}]}}})",
       "json: cannot unmarshal number into field delay of type integer"},
      {R"({"proxies": {"a": {"history": [{"delay": 18446744073709551615}]}}})",
       "json: cannot unmarshal number into field delay of type integer"},
  };
  // Each message names the JSON kind found and the target field or type. A delay of 1.5, or of
  // 2^64 − 1 (too large for the integer type), is refused rather than truncated.
  for (const Case& c : cases) {
    auto parsed = parseProxies(c.body);
    ASSERT_FALSE(parsed.ok()) << c.body;
    // `rfind(prefix, 0) == 0` is a prefix test.
    EXPECT_EQ(parsed.error().text().rfind(c.error, 0), 0u) << c.body << " gave " << parsed.error().text();
  }
}

// Nesting past the bound is refused wherever it is, before the reader's
// scopes grow with it, by the full reader and the streaming one alike; at
// the bound it is read.
TEST(ParseProxies, NestingPastTheBoundIsRefused) {
  // The outer object counts as one level, so 129 brackets reach 130 levels and are refused, while
  // 127 brackets reach exactly 128 and are read. The unterminated `deepHistory` must give the
  // nesting error and not a truncation error, which shows the refusal happens as the depth is
  // crossed.
  const std::string deepSkipped = R"({"x": )" + std::string(129, '[') + std::string(129, ']') + "}";
  const std::string deepHistory = R"({"proxies": {"a": {"history": [{"x": )" + std::string(100000, '[');
  for (const std::string& body : {deepSkipped, deepHistory}) {
    auto parsed = parseProxies(body);
    ASSERT_FALSE(parsed.ok()) << body.substr(0, 40);
    EXPECT_EQ(parsed.error().text(), "json: JSON 嵌套超过 128 层");
    auto chosen = parseProxiesFor(body, "");
    ASSERT_FALSE(chosen.ok()) << body.substr(0, 40);
    EXPECT_EQ(chosen.error().text(), "json: JSON 嵌套超过 128 层");
  }
  EXPECT_TRUE(parseProxies(R"({"x": )" + std::string(127, '[') + std::string(127, ']') + "}").ok());
}

// The reader commands use must choose and list exactly what the full
// reader gives, on every shape it may meet: escapes in names, null members
// and entries, repeated names and fields, groups found through GLOBAL's
// order, and input that only the full reader handles (surrogate pairs).
TEST(ParseProxiesFor, GivesWhatTheFullReaderGivesForTheChosenGroup) {
  // Each body is read both ways for every wanted name, and the group chosen, its members' delays
  // and GLOBAL's list must agree between the two readers.
  const std::string bodies[] = {
      R"({"proxies": {
        "GLOBAL": {"name": "GLOBAL", "type": "Selector", "now": "g2", "all": ["DIRECT", "g2", "g1", "a"]},
        "g1": {"name": "g1", "type": "URLTest", "all": ["a", "b"], "now": "b"},
        "g2": {"name": "g2", "type": "Selector", "all": ["b", null, "\u0041\/\"", "a"], "now": "a",
               "history": []},
        "a": {"name": "a", "type": "Shadowsocks", "history": [{"delay": 12}, {"time": "t", "delay": 87}],
              "extra": {"x": [1, -2.5e3, true, false, null, {"y": "\n"}]}, "udp": true},
        "b": {"name": "b", "type": "Vmess", "history": [{"delay": 40}, null]},
        "A/\"": {"name": "A\/\"", "type": "Trojan", "history": [{"delay": -1}, {"delay": 300}]}
      }, "version": 3})",
      // A preferred name, a repeated entry (the later one counts) and a
      // repeated list.
      R"({"proxies": {"Proxy": {"type": "Selector", "all": ["x"]},
                      "Proxy": {"name": "Proxy", "type": "Selector", "all": ["z"], "all": ["y", "x"]},
                      "x": null, "y": {"name": "y", "history": [{"delay": 5}]},
                      "GLOBAL": {"type": "Selector", "all": []}}})",
      // Surrogate pairs and a long number: left to the full reader.
      R"({"proxies": {"节点选择": {"name": "节点选择", "type": "Selector", "all": ["\ud83d\ude80 a", "b"]},
                      "\ud83d\ude80 a": {"history": [{"delay": 7}]}, "b": {"n": 123456789012345678901e300}}})",
      R"({"proxies": {"only": {"name": "only", "type": "Shadowsocks"}}})",
      R"({"proxies": {}})", "null", " ",
  };
  for (const std::string& body : bodies) {
    // The wanted names cover the default (""), groups present in some bodies, GLOBAL (which is
    // never chosen), and a name that is absent.
    for (const char* wanted : {"", "g1", "g2", "GLOBAL", "missing", "Proxy"}) {
      SCOPED_TRACE(body + " / " + wanted);
      auto full = parseProxies(body);
      auto quick = parseProxiesFor(body, wanted);
      ASSERT_TRUE(full.ok() && quick.ok());
      // The quick reader may keep fewer records, but it must never turn a non-empty reply into an
      // empty one or the reverse.
      EXPECT_EQ(quick->empty(), full->empty());
      const proxy* a = chooseProxyGroup(*full, wanted);
      const proxy* b = chooseProxyGroup(*quick, wanted);
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (!a) continue;
      EXPECT_EQ(b->Name, a->Name);
      EXPECT_EQ(b->Now, a->Now);
      EXPECT_EQ(b->All, a->All);
      EXPECT_EQ(listing(*b, *quick), listing(*a, *full));
      const proxy* globalA = full->find("GLOBAL");
      const proxy* globalB = quick->find("GLOBAL");
      ASSERT_EQ(globalA == nullptr, globalB == nullptr);
      if (globalA) {
        EXPECT_EQ(globalB->All, globalA->All);
        EXPECT_EQ(isSelectableGroup(globalB), isSelectableGroup(globalA));
        // The quick dictionary must also keep enough of GLOBAL and the chosen group for the global
        // target to match.
        EXPECT_EQ(preferredGlobalTarget(*b, *globalB), preferredGlobalTarget(*a, *globalA));
      }
    }
  }
}

// The same reply arriving in pieces of any size: the streaming reader gives
// what the quick reader gives on the whole reply, or nothing when the reply
// must be read whole (never a different answer).
TEST(ProxiesStreamReader, GivesWhatTheWholeReplyGivesOrAsksForIt) {
  std::string members;
  // Builds "n0", "n1" … "n2999" as a comma-separated list, long enough that lists span many pieces
  // at every piece size.
  for (int i = 0; i < 3000; ++i) members += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  struct Case {
    std::string body;
    const char* wanted;
    bool streams;  // must be read without a second request
  } cases[] = {
      // Long lists and texts cross every piece boundary; a list not kept
      // (g0, before the preferred group) is not needed.
      {R"({"proxies": {"g0": {"name": "g0", "type": "Selector", "all": [)" + members + R"(]},
         "节点选择": {"name": "节点选择", "type": "Selector", "now": "n7", "all": [)" + members + R"(]},
         "g2": {"name": "g2", "type": "URLTest", "all": [)" + members + R"(, null]},
         "n7": {"name": "n7", "type": "Trojan", "history": [{"delay": 9}, {"delay": 70}], "x": "a,\"b,\\"},
         "esc\u00e9": {"name": "esc\u00e9", "extra": {"k": [1, 2.5, {"q": ","}]}},
         "GLOBAL": {"name": "GLOBAL", "type": "Selector", "all": ["g2", "节点选择", "DIRECT"]}}})",
       "", true},
      {"", "g2", true},  // (the same reply) a wanted group after the preferred one
      {"", "g0", true},
      // The preferred group has no members: the choice falls to GLOBAL's
      // order (g2), whose list came after the preferred name was seen.
      {R"({"proxies": {"节点选择": {"type": "Selector", "all": []},
         "g2": {"name": "g2", "type": "Selector", "all": ["a", "b"]},
         "GLOBAL": {"type": "Selector", "all": ["g2"]}}})",
       "", false},
      {R"({"proxies": {"a": {"name": "\ud83d\ude80"}}})", "", false},  // left to the full reader
      {"{\"proxies\": {}}  ", "", true},
      {"  ", "", false},
      {"[1, 2]", "", false},
      {"xx,xx", "", false},
      {"null", "", true},
      {R"({"proxies": {"a": {}}}, 1)", "", false},
      {R"({"proxies": {"a": {"all": ["x",]}}})", "", false},
  };
  std::string previous;
  // An empty body means the previous case's body is reused, so one reply is tried with several
  // wanted names.
  for (Case& c : cases) {
    if (c.body.empty()) c.body = previous;
    previous = c.body;
    auto whole = parseProxiesFor(c.body, c.wanted);
    // Piece sizes of 1, 7, 4096 and 1 MiB; the largest delivers most replies in one piece.
    for (size_t size : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(c.body.substr(0, 60) + " / " + c.wanted + " / " + std::to_string(size));
      proxiesStreamReader reader(c.wanted);
      for (size_t at = 0; at < c.body.size(); at += size) reader.feed(std::string_view(c.body).substr(at, size));
      std::optional<proxyDictionary> streamed = reader.finish();
      // When finish() gives nullopt, the caller must fall back to reading the whole reply;
      // `streams` states which case each body must reach.
      EXPECT_EQ(streamed.has_value(), c.streams);
      if (!streamed) continue;
      ASSERT_TRUE(whole.ok());
      const proxy* a = chooseProxyGroup(*whole, c.wanted);
      const proxy* b = chooseProxyGroup(*streamed, c.wanted);
      ASSERT_EQ(a == nullptr, b == nullptr);
      // The streamed dictionary must hold as many records as the quick reader's result, not just
      // the same chosen group.
      EXPECT_EQ(streamed->size(), whole->size());
      if (!a) continue;
      EXPECT_EQ(listing(*b, *streamed), listing(*a, *whole));
      // Only the first body reaches this point with a group chosen, and it has GLOBAL, so the
      // ASSERT cannot fail on the others.
      ASSERT_TRUE(streamed->find("GLOBAL") && whole->find("GLOBAL"));
      EXPECT_EQ(streamed->find("GLOBAL")->All, whole->find("GLOBAL")->All);
      // In the first reply n7's history ends in 70, the value both readers must report.
      EXPECT_EQ(streamed->find("n7") ? streamed->find("n7")->HistoryDelay() : 0,
                whole->find("n7") ? whole->find("n7")->HistoryDelay() : 0);
    }
  }
}

TEST(ParseProxiesFor, ReportsWhatTheFullReaderReports) {
  const std::string bodies[] = {
      "{", "[1]", R"({"proxies": {}} trailing)", R"({"proxies": []})", R"({"proxies": {"a": "x"}})",
      R"({"proxies": {"a": {"name": 5}}})", R"({"proxies": {"a": {"all": "x"}}})",
      R"({"proxies": {"a": {"all": [true]}}})", R"({"proxies": {"a": {"history": [{"delay": 1.5}]}}})",
      R"({"proxies": {"a": {"history": [{"delay": 18446744073709551615}]}}})",
      R"({"proxies": {"a": {"history": ["x"]}}})", R"({"proxies": {"a": {"name": "\q"}}})",
      "{\"proxies\": {\"a\": {\"name\": \"tab\there\"}}}", R"({"proxies": {"a": {"udp": tru}}})",
      R"({"proxies": {"a": {"x": 01}}})", R"({"proxies": {"a": {"x": [1,]}}})",
      R"({"proxies": {"a": {"all": ["x",]}}})", R"({"proxies": {"a": {"all": ["x" null]}}})",
      R"({"proxies": {"a": {"all": ["x", null "y"]}}})", R"({"proxies": {"a": {"all": ["x", 1]}}})",
      R"({"proxies": {"a": {"name": "\ud800"}}})", std::string("{\"proxies\":{}}\0x", 16),
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  // For each malformed body the quick reader must fail exactly when the full reader does, with
  // identical text. The bodies include a bad escape, a raw tab, a lone surrogate, a leading zero,
  // trailing or missing commas, NUL-padded input and deep nesting at the top and under a skipped
  // field.
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    auto full = parseProxies(body);
    auto quick = parseProxiesFor(body, "");
    ASSERT_EQ(quick.ok(), full.ok());
    if (!full.ok()) {
      EXPECT_EQ(quick.error().text(), full.error().text());
    }
  }
}

TEST(GroupTests, SelectableAndUserGroups) {
  struct Case {
    const char* name;
    const char* type;
    bool members;
    bool selectable;
    bool user;
  };
  const Case cases[] = {
      {"节点选择", "Selector", true, true, true},
      {"Auto", "URLTest", true, true, true},
      {"Fb", "fallback", true, true, true},
      {"Lb", "LoadBalance", true, true, true},
      {"X", "MySelectorKind", true, true, true},
      {"Relay", "Relay", true, false, false},
      {"Empty", "Selector", false, false, false},
      {"GLOBAL", "Selector", true, true, false},
      {" global ", "Selector", true, true, false},
      {"Direct", "Selector", true, true, false},
      {"reject", "Selector", true, true, false},
      {"REJECT-DROP", "Selector", true, true, true},
  };
  // A group with no members is never selectable, and among these types only Relay is not
  // selectable. A selectable group is a user group unless its trimmed name matches GLOBAL, DIRECT
  // or REJECT in any case; "REJECT-DROP" still counts as one here.
  for (const Case& c : cases) {
    proxy p = group(c.name, c.type, c.members ? Names{"a"} : Names{});
    EXPECT_EQ(isSelectableGroup(&p), c.selectable) << c.name;
    EXPECT_EQ(isUserProxyGroup(c.name, &p), c.user) << c.name;
    // A blank name falls back to the proxy's own name.
    EXPECT_EQ(isUserProxyGroup("  ", &p), c.user) << c.name;
  }
  EXPECT_FALSE(isSelectableGroup(nullptr));
  EXPECT_FALSE(isUserProxyGroup("x", nullptr));
  // The name given wins over the proxy's own.
  proxy named = group("GLOBAL", "Selector", {"a"});
  // A given name overrides the record's own, so a record named GLOBAL passed as "Proxy" counts as
  // a user group.
  EXPECT_TRUE(isUserProxyGroup("Proxy", &named));
}

TEST(GroupTests, UsableProxyNames) {
  for (const char* name : {"DIRECT", "direct", " Direct ", "REJECT", "Reject", "reject-drop", "",
                           "   "}) {
    // DIRECT, REJECT and REJECT-DROP are refused in any case and after trimming, as are blank
    // names; near misses such as "DIRECTLY" and "PASS" are accepted.
    EXPECT_FALSE(usableProxyName(name)) << '"' << name << '"';
  }
  for (const char* name : {"香港 01", "PASS", "DIRECTLY", "节点选择"}) {
    EXPECT_TRUE(usableProxyName(name)) << name;
  }
  EXPECT_TRUE(contains({"a", "B"}, "B"));
  EXPECT_FALSE(contains({"a", "B"}, "b"));
  // `contains` compares exactly: case and surrounding spaces both matter.
  EXPECT_FALSE(contains({"a", "B"}, " a"));
}

TEST(ChooseProxyGroup, FirstMatchWins) {
  proxyDictionary d = dictionaryOf({
      group("节点选择", "Selector", {"a", "b"}),
      group("Proxy", "Selector", {"b"}),
      group("Empty", "Selector", {}),
      group("GLOBAL", "Selector", {"DIRECT", "a", "b", "节点选择", "Proxy"}),
      group("a", "Shadowsocks", {}),
      group("b", "Vmess", {}),
  });
  struct Case {
    const char* wanted;
    const char* chosen;
  };
  // A wanted name is honored only when it is a user group with members. A missing, empty, GLOBAL,
  // node or differently cased name falls back to the preferred group.
  const Case cases[] = {
      {"", "节点选择"},         {"Proxy", "Proxy"},       {"Missing", "节点选择"},
      {"Empty", "节点选择"},    {"GLOBAL", "节点选择"},   {"a", "节点选择"},
      {"proxy", "节点选择"},  // names are compared exactly
  };
  for (const Case& c : cases) {
    const proxy* p = chooseProxyGroup(d, c.wanted);
    ASSERT_NE(p, nullptr) << c.wanted;
    EXPECT_EQ(p->Name, c.chosen) << c.wanted;
  }
}

TEST(ChooseProxyGroup, PreferredNamesInOrder) {
  proxyDictionary d = dictionaryOf({
      group("自动选择", "URLTest", {"a"}),
      group("Auto", "URLTest", {"a"}),
      group("🚀 节点选择", "Selector", {"a"}),
      group("Proxy", "Selector", {"a"}),
  });
  EXPECT_EQ(chooseProxyGroup(d, "")->Name, "🚀 节点选择");
  // `insert` replaces the entry of the same name; each step disqualifies the current winner, so
  // the next preferred name must be chosen.
  d.insert("🚀 节点选择", group("🚀 节点选择", "Selector", {}));  // no longer selectable
  EXPECT_EQ(chooseProxyGroup(d, "")->Name, "Proxy");
  d.insert("Proxy", group("Proxy", "Relay", {"a"}));
  EXPECT_EQ(chooseProxyGroup(d, "")->Name, "Auto");
}

TEST(ChooseProxyGroup, OtherGroupsInTheOrderGlobalListsThem) {
  proxyDictionary d = dictionaryOf({
      group("Zeta", "Selector", {"a"}),
      group("Alpha", "Selector", {"a"}),
      group("Mid", "Relay", {"a"}),
      group("GLOBAL", "Selector", {"DIRECT", "a", "Mid", "Zeta", "Alpha"}),
      group("a", "Trojan", {}),
  });
  // Inserted in other orders: the answer must not depend on the hash order.
  for (int i = 0; i < 5; ++i) {
    std::vector<proxy> entries;
    for (const auto& [name, p] : d) entries.push_back(p);
    std::rotate(entries.begin(), entries.begin() + i, entries.end());
    EXPECT_EQ(chooseProxyGroup(dictionaryOf(entries), "")->Name, "Zeta");
  }
  // Without GLOBAL (or groups it does not list) the names decide.
  d.insert("GLOBAL", group("GLOBAL", "Selector", {"DIRECT"}));
  EXPECT_EQ(chooseProxyGroup(d, "")->Name, "Alpha");
}

TEST(ChooseProxyGroup, NoneQualifies) {
  EXPECT_EQ(chooseProxyGroup({}, ""), nullptr);
  proxyDictionary d = dictionaryOf({
      group("GLOBAL", "Selector", {"DIRECT"}),
      group("DIRECT", "Direct", {}),
      group("Direct", "Selector", {"x"}),
      group("Empty", "Selector", {}),
  });
  // The empty dictionary, GLOBAL, "Direct", and a group with no members all give nullptr, even
  // when "Empty" is asked for by name.
  EXPECT_EQ(chooseProxyGroup(d, "Empty"), nullptr);
}

// The list `groups` numbers holds exactly the groups chooseProxyGroup
// accepts by name, so that every position it prints selects its group.
TEST(GroupPositions, CountTheUserGroupsOnly) {
  proxyDictionary d = dictionaryOf({
      group("Zeta", "Selector", {"a"}),
      group("Auto", "URLTest", {"a"}),
      group("Alpha", "Fallback", {"a"}),
      group("Mid", "Relay", {"a"}),
      group("Empty", "Selector", {}),
      group("direct ", "Selector", {"a"}),
      group("2", "Selector", {"a"}),
      group("GLOBAL", "Selector", {"DIRECT", "a", "Mid", "Zeta", "Auto", "Zeta"}),
      group("a", "Trojan", {}),
  });
  // GLOBAL's order, then the rest by name.
  std::vector<std::string_view> names;
  // Groups come in GLOBAL's order, with the repeated Zeta listed once, then the rest by name,
  // where "2" sorts before "Alpha". Each listed group must be what `chooseProxyGroup` returns for
  // its own name, so a printed position always selects that group.
  for (const proxy* g : userProxyGroups(d)) {
    names.push_back(g->Name);
    EXPECT_EQ(chooseProxyGroup(d, g->Name), g) << g->Name;
  }
  EXPECT_EQ(names, (Names{"Zeta", "Auto", "2", "Alpha"}));
  std::vector<std::string_view> others;
  // The selectable groups that are not user groups: GLOBAL, and "direct ", whose name is refused
  // after trimming.
  for (const proxy* g : otherSelectableGroups(d)) others.push_back(g->Name);
  EXPECT_EQ(others, (Names{"GLOBAL", "direct "}));

  struct Case {
    std::string_view word;
    std::string resolved;  // empty: refused
  };
  // A decimal word is a 1-based position in the list above, and leading zeros are allowed ("004"
  // gives Alpha). A user group named by the word wins over its position ("2"). 0, 5 and a number
  // too large to hold are out of range. Other words, including "-1", pass through unchanged, and
  // an empty word gives an empty result without an error.
  const std::vector<Case> cases = {
      {"1", "Zeta"}, {"4", "Alpha"}, {"004", "Alpha"},
      {"2", "2"},  // a user group of that name wins over position 2
      {"5", ""},   {"0", ""}, {"99999999999999999999", ""},
      {"GLOBAL", "GLOBAL"}, {"Nope", "Nope"}, {"-1", "-1"}, {"", ""},
  };
  for (const Case& c : cases) {
    auto r = resolveGroupWord(d, c.word);
    if (c.resolved.empty() && !c.word.empty()) {
      ASSERT_FALSE(r.ok()) << c.word;
      EXPECT_EQ(r.error().text(), "代理组序号超出范围: " + std::string(c.word) +
                                      "，执行 tarvelnost-cli groups 查看可切换的代理组");
    } else {
      ASSERT_TRUE(r.ok()) << c.word;
      EXPECT_EQ(*r, c.resolved) << c.word;
    }
  }
}

TEST(PreferredGlobalTarget, FirstUsableCandidateThatGlobalLists) {
  struct Case {
    proxy group;
    Names global;
    const char* target;
  };
  const Case cases[] = {
      {group("G", "Selector", {"a", "b"}, "b"), {"a", "b", "G"}, "b"},
      {group("G", "Selector", {"a", "b"}, "b"), {"a", "G"}, "G"},
      {group("G", "Selector", {"a", "b"}, "b"), {"a"}, "a"},
      {group("G", "Selector", {"a", "b"}, "b"), {"x"}, ""},
      {group("G", "Selector", {"a", "b"}), {"b"}, "b"},
      {group("G", "Selector", {"DIRECT", " direct", "Reject", "reject-drop ", "c"}, "DIRECT"),
       {"DIRECT", " direct", "Reject", "reject-drop ", "c"},
       "c"},
      {group("REJECT", "Selector", {"REJECT"}, "REJECT"), {"REJECT"}, ""},
  };
  // The target is the first usable candidate that GLOBAL lists exactly, taking the group's `now`
  // first, then the group's own name, then its members in order. For example, with now b and
  // GLOBAL [a, G], b is unlisted and G is chosen before member a. When no candidate qualifies, the
  // result is "".
  for (const Case& c : cases) {
    proxy global = group("GLOBAL", "Selector", c.global);
    EXPECT_EQ(preferredGlobalTarget(c.group, global), c.target);
  }
}


}  // namespace
}  // namespace tarvelnost
