// The runtime patch (forced keys, TUN and DNS sections) and the node host
// rewrites, with every output read back by our reader and, where it
// matters, by the core's.
#include "profile/runtime_profile.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "profile/yaml_tree.h"
#include "tests/profile/patch_invariants.h"
#include "tests/profile/yaml_check.h"
#include "tests/support/testing.h"
#include "util/fs.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

using nlohmann::json;
using testing::coreRead;
using testing::coreReaderAvailable;
using testing::ownRead;

// Passed to every patch call. When the subscription gives no usable nameserver list, the TUN test
// expects these two URLs as its first two entries, followed by 8.8.8.8.
const DoHResolvers kDoH{"https://doh-a.test/dns-query", "https://doh-b.test/dns-query"};

// Builds the tagged form our own reader gives a plain integer, a one-member object holding its
// decimal text: intValue(7890) is {"!!int": "7890"}, the second shape isInteger in
// patch_invariants.h accepts.
json intValue(int v) { return json{{"!!int", std::to_string(v)}}; }

// One case of RefusesKeysItCannotResolve: a label for SCOPED_TRACE, the subscription text to
// patch, and a piece the error text must contain.
struct RefusedPatch {
  const char* name;
  const char* text;
  const char* error;  // part of the error text
};

// Each test gets a fresh temporary home and a config record. Tests edit `cfg` before calling
// settings() or patched(), because both read it at call time.
class RuntimeProfile : public ::testing::Test {
 protected:
  RuntimeProfile() {
    cfg.Controller = "127.0.0.1:9090";
    cfg.MixedPort = 7890;
  }

  // Lays out the program's files under `home` in the order the paths record takes them. The
  // provider test relies on config.json, profile.yaml.enc, runtime-config.yaml, core.log, ui and
  // bin counting as the program's own files. ConsoleDirectoryIsAbsolute passes a relative home
  // through it.
  static paths pathsIn(const std::string& home) {
    return paths{home,          home + "/config.json", home + "/profile.yaml.enc",
                 home + "/runtime-config.yaml", home + "/ui", home + "/data", home + "/bin",
                 home + "/core.log"};
  }

  // What the patch takes from the record and the data directory.
  RuntimeSettings settings() const { return RuntimeSettings::from(cfg, pathsIn(dir.path())); }

  // The patched text, read back; fails the test when the patch fails.
  json patched(const std::string& yaml, bool tunOn, std::string* text = nullptr) {
    // Patches with the fixed DoH pair. The result holds either the written text or an error.
    auto out = patchProfileForRuntime(settings(), yaml, tunOn, kDoH);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(out) << out.error().text();
    // A failed patch yields JSON null. Indexing it in the caller then reads null, so the caller's
    // own expectations fail as well.
    if (!out) return nullptr;
    if (text) *text = *out;
    std::string error;
    // Our reader refuses duplicate keys, so a patch that appended a second copy of a forced key
    // would be reported here instead of silently reading one copy.
    json read = ownRead(*out, &error);
    EXPECT_TRUE(error.empty()) << error << "\n" << *out;
    return read;
  }

  testing::TempDir dir;
  config cfg;
};

// Gives every forced key a value unlike the program's. It also holds keys the patch must leave
// (port, log-level, a proxy with the quoted password "0123", rules) and geox-url, which must
// disappear.
const char kSubscription[] =
    "mixed-port: 1234\n"
    "port: 7891\n"
    "allow-lan: true\n"
    "mode: global\n"
    "log-level: info\n"
    "external-controller: 0.0.0.0:9999\n"
    "external-controller-cors: {allow-origins: ['*'], allow-private-network: true}\n"
    "external-ui: dashboard\n"
    "secret: from-subscription\n"
    "geox-url: {geoip: 'https://example.invalid/geoip.dat'}\n"
    "geo-auto-update: true\n"
    "profile: {store-fake-ip: true, store-selected: false}\n"
    "proxies:\n"
    "  - {name: a, type: ss, server: a.example, port: 443, password: \"0123\"}\n"
    "proxy-groups: [{name: g, type: select, proxies: [a]}]\n"
    "rules: ['MATCH,g']\n";

// Checks each forced value and each untouched key after one patch with TUN off, then checks the
// order of the lines in the written text.
TEST_F(RuntimeProfile, ForcedKeysReplaceTheSubscriptionsInPlace) {
  std::string text;
  json out = patched(kSubscription, false, &text);
  // The subscription's 1234 is replaced by the configured 7890 and reads back in the tagged
  // integer form.
  EXPECT_EQ(out["mixed-port"], intValue(7890));
  // port is not a forced key, so the subscription's 7891 stays.
  EXPECT_EQ(out["port"], intValue(7891));
  EXPECT_EQ(out["allow-lan"], false);
  EXPECT_EQ(out["mode"], "rule");
  EXPECT_EQ(out["log-level"], "info");
  EXPECT_EQ(out["external-controller"], "127.0.0.1:9090");
  EXPECT_EQ(out["external-controller-cors"],
            json::parse(R"({"allow-origins":["http://127.0.0.1:9090"],"allow-private-network":false})"));
  // The subscription's relative "dashboard" gives way to the absolute ui directory under the
  // temporary home.
  EXPECT_EQ(out["external-ui"], dir.path() + "/ui");
  EXPECT_FALSE(out.contains("geox-url"));
  EXPECT_EQ(out["geo-auto-update"], false);
  // cfg.Secret is empty here, so the subscription's secret is removed rather than kept.
  EXPECT_FALSE(out.contains("secret"));
  // store-fake-ip survives; only store-selected is forced to true.
  EXPECT_EQ(out["profile"], json::parse(R"({"store-fake-ip":true,"store-selected":true})"));
  // The quoted "0123" must stay text, not become the number 123.
  EXPECT_EQ(out["proxies"][0]["password"], "0123");
  EXPECT_EQ(out["rules"], json::array({"MATCH,g"}));
  EXPECT_FALSE(out.contains("tun"));
  // Forced keys keep the places the subscription gave them (no second
  // copy: the reader above refuses duplicate keys).
  EXPECT_EQ(text.rfind("mixed-port: 7890\n", 0), 0u);
  // Each listed key must start strictly after the one before it, so the subscription's order
  // holds. Starting from 0 is fine because mixed-port, checked at offset 0, comes first.
  size_t last = 0;
  for (const char* key : {"port:", "external-controller:", "external-controller-cors:",
                          "external-ui:", "geo-auto-update:", "profile:", "proxies:"}) {
    // The leading newline keeps "port:" from matching the tail of "mixed-port:". The trailing
    // colon keeps "external-controller:" apart from "external-controller-cors:".
    size_t at = text.find(std::string("\n") + key);
    EXPECT_LT(last, at) << key;
    last = at;
  }
}

// A document holding only proxies gains all eight forced keys. It gets no secret (the config has
// none) and no tun (TUN is off).
TEST_F(RuntimeProfile, MissingForcedKeysAreAdded) {
  json out = patched("proxies: []\n", false);
  // The comparison is on the whole object, so any extra key the patch wrote would fail it.
  EXPECT_EQ(out, json::parse(R"({
    "proxies": [], "mixed-port": {"!!int": "7890"}, "allow-lan": false, "mode": "rule",
    "external-controller": "127.0.0.1:9090",
    "external-controller-cors": {"allow-origins": ["http://127.0.0.1:9090"], "allow-private-network": false},
    "external-ui": ")" + dir.path() + R"(/ui", "geo-auto-update": false,
    "profile": {"store-selected": true}})"));
}

// Only cfg.Secret decides the secret. A secret in the subscription is dropped when the config has
// none and overridden when it has one.
TEST_F(RuntimeProfile, SecretComesOnlyFromTheConfiguration) {
  struct Case {
    const char* configured;
    const char* subscription;  // the subscription's line, or ""
    json expected;             // null: no secret key
  };
  // Configured secrets that look like YAML of another type (a leading-zero number, true, 1e3,
  // null, a colon followed by #) must read back as the same text. So the patch has to quote them.
  const Case cases[] = {
      {"", "secret: sub\n", nullptr},
      {"", "", nullptr},
      {"s3", "secret: sub\n", "s3"},
      {"0123", "", "0123"},
      {"true", "secret: x\n", "true"},
      {"1e3", "", "1e3"},
      {"null", "", "null"},
      {"a: #b", "", "a: #b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    cfg.Secret = c.configured;
    std::string text;
    // The subscription's secret line, if any, goes in front of a minimal proxies list.
    json out = patched(std::string(c.subscription) + "proxies: []\n", false, &text);
    // A null expectation means the config gave no secret, so no secret key may remain even when
    // the subscription had one.
    if (c.expected.is_null()) {
      EXPECT_FALSE(out.contains("secret"));
    } else {
      EXPECT_EQ(out["secret"], c.expected);
      // The core's decoder is optional. When it is present it must read the same string, since a
      // YAML-level type change would show up there first.
      if (coreReaderAvailable()) {
        EXPECT_EQ((*coreRead(text))["secret"], c.expected) << text;
      }
    }
  }
}

// A mapping under profile keeps its members and gains store-selected: true. Anything else, or no
// profile at all, becomes a mapping holding only that member.
TEST_F(RuntimeProfile, ProfileSectionKeepsItsMembers) {
  struct Case {
    const char* subscription;
    json expected;
  };
  // The nested list member 1 reads as our reader's tagged integer, showing that members are
  // carried through without retyping.
  const Case cases[] = {
      {"profile: {store-fake-ip: true, extra: [1]}\n",
       json::parse(R"({"store-fake-ip":true,"extra":[{"!!int":"1"}],"store-selected":true})")},
      {"profile: off\n", json::parse(R"({"store-selected":true})")},
      {"profile: [a]\n", json::parse(R"({"store-selected":true})")},
      {"", json::parse(R"({"store-selected":true})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subscription);
    EXPECT_EQ(patched(c.subscription, false)["profile"], c.expected);
  }
}

// Equal to tunSection() in patch_invariants.h. The subscription's own tun section is replaced
// whole, so its stack and device settings do not survive.
const json kTunSection = json::parse(R"({
  "enable": true, "stack": "system", "auto-route": true, "auto-detect-interface": true,
  "strict-route": false, "dns-hijack": ["any:53"]})");

// With TUN on, dns.enable and dns.listen are forced. Other entries are kept when they hold
// something and filled from defaults when they are missing or hold nothing.
TEST_F(RuntimeProfile, TunOnWritesTheTunSectionAndCompletesDNS) {
  // The default-nameserver list written when the subscription's is absent or empty.
  const json defaults = json::array({"223.5.5.5", "119.29.29.29", "8.8.8.8"});
  // The nameserver list written in that case: the two DoH URLs from kDoH, then 8.8.8.8.
  const json doh = json::array({kDoH.first, kDoH.second, "8.8.8.8"});
  struct Case {
    const char* name;
    const char* dns;   // the subscription's dns section
    json expected;     // the dns section afterwards
  };
  // Blank text, a non-text fake-ip-range (12), an empty list, null, a date as mode, and a text of
  // only separators (", |") all count as holding nothing. A non-empty text list and a list with
  // one empty string are kept as written, and so is an unrelated entry (ipv6).
  const Case cases[] = {
      {"absent", "",
       {{"enable", true}, {"listen", "127.0.0.1:1053"}, {"enhanced-mode", "fake-ip"},
        {"fake-ip-range", "198.18.0.1/16"}, {"default-nameserver", defaults}, {"nameserver", doh}}},
      {"own mode and servers kept; enable and listen forced",
       "dns: {enable: false, listen: 0.0.0.0:53, enhanced-mode: redir-host, nameserver: [1.1.1.1], "
       "fake-ip-range: 10.0.0.1/8, default-nameserver: '9.9.9.9'}\n",
       {{"enable", true}, {"listen", "127.0.0.1:1053"}, {"enhanced-mode", "redir-host"},
        {"nameserver", json::array({"1.1.1.1"})}, {"fake-ip-range", "10.0.0.1/8"},
        {"default-nameserver", "9.9.9.9"}}},
      {"entries that hold nothing are replaced",
       "dns: {enhanced-mode: '  ', fake-ip-range: 12, nameserver: [], default-nameserver: ', |'}\n",
       {{"enable", true}, {"listen", "127.0.0.1:1053"}, {"enhanced-mode", "fake-ip"},
        {"fake-ip-range", "198.18.0.1/16"}, {"nameserver", doh}, {"default-nameserver", defaults}}},
      {"null lists and a date as mode",
       "dns: {enhanced-mode: 2001-12-14, nameserver: ~, default-nameserver:}\n",
       {{"enable", true}, {"listen", "127.0.0.1:1053"}, {"enhanced-mode", "fake-ip"},
        {"nameserver", doh}, {"default-nameserver", defaults}, {"fake-ip-range", "198.18.0.1/16"}}},
      {"a text list counts as entries",
       "dns: {nameserver: '223.5.5.5, 1.1.1.1', default-nameserver: [''], ipv6: false}\n",
       {{"nameserver", "223.5.5.5, 1.1.1.1"}, {"default-nameserver", json::array({""})},
        {"ipv6", false}, {"enable", true}, {"listen", "127.0.0.1:1053"},
        {"enhanced-mode", "fake-ip"}, {"fake-ip-range", "198.18.0.1/16"}}},
      {"not a mapping", "dns: off\n",
       {{"enable", true}, {"listen", "127.0.0.1:1053"}, {"enhanced-mode", "fake-ip"},
        {"fake-ip-range", "198.18.0.1/16"}, {"default-nameserver", defaults}, {"nameserver", doh}}},
  };
  // Each case is patched with TUN on. It carries a subscription tun section that must not survive.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The subscription's tun asks for enable false, gvisor and utun9; the expected section has
    // none of these.
    json out = patched(std::string(c.dns) + "tun: {enable: false, stack: gvisor, device: utun9}\n", true);
    EXPECT_EQ(out["tun"], kTunSection);
    EXPECT_EQ(out["dns"], c.expected);
  }
}

// With TUN off, the tun section goes and a dns section that already listens on loopback is not
// completed or otherwise changed.
TEST_F(RuntimeProfile, TunOffRemovesTunAndLeavesDNSAlone) {
  const std::string dns = "dns: {enable: false, listen: 127.0.0.1:53, nameserver: []}\n";
  // Read without patching, as the value to compare against.
  json in = ownRead(dns);
  json out = patched(dns + "tun: {enable: true}\n", false);
  EXPECT_FALSE(out.contains("tun"));
  EXPECT_EQ(out["dns"], in["dns"]);
  // A section completed by an earlier patch with TUN on stays completed.
  std::string on;
  patched(dns, true, &on);
  json off = patched(on, false);
  EXPECT_FALSE(off.contains("tun"));
  EXPECT_EQ(off["dns"]["listen"], "127.0.0.1:1053");
}

TEST_F(RuntimeProfile, TunOffKeepsTheDNSListenerOnLoopback) {
  struct Case {
    const char* listen;
    const char* want;
  } cases[] = {
      {"0.0.0.0:53", "127.0.0.1:53"},
      {"':53'", "127.0.0.1:53"},
      {"'[::]:1053'", "127.0.0.1:1053"},
      {"192.168.1.2:5353", "127.0.0.1:5353"},
      {"example.com:53", "127.0.0.1:53"},
      {"127.0.0.1:53", "127.0.0.1:53"},
      {"127.0.0.53:53", "127.0.0.53:53"},
      {"'[::1]:53'", "[::1]:53"},
      {"localhost:53", "localhost:53"},
      {"'[::ffff:127.0.0.1]:53'", "[::ffff:127.0.0.1]:53"},
      // Names are resolved by the core when it listens: only numbers and
      // "localhost" are loopback.
      {"127.attacker.example:53", "127.0.0.1:53"},
      {"127.0.0.1.nip.io:53", "127.0.0.1:53"},
      {"localhost.attacker.example:53", "127.0.0.1:53"},
      {"'[::1.attacker.example]:53'", "127.0.0.1:53"},
      {"127.1:53", "127.0.0.1:53"},
      // Judged as the core reads it: base64 of "0.0.0.0:53", "127.0.0.1:53".
      {"!!binary MC4wLjAuMDo1Mw==", "127.0.0.1:53"},
      {"!!binary MTI3LjAuMC4xOjUz", "127.0.0.1:53"},
  };
  // Each address sits in an anchored section that dns reaches through an alias.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // Shared through an alias: the other user of the section keeps it.
    std::string yaml = std::string("base: &d {enable: true, listen: ") + c.listen +
                       ", ipv6: false}\ndns: *d\n";
    json out = patched(yaml, false);
    // The dns side gets the rewritten listener.
    EXPECT_EQ(out["dns"]["listen"], c.want);
    // TUN off forces no enable value, so the subscription's true stays.
    EXPECT_EQ(out["dns"]["enable"], true) << out.dump();
    // base must read exactly as the subscription wrote it. This shows the patch edited a copy of
    // the shared section, not the section through the alias.
    EXPECT_EQ(out["base"]["listen"], ownRead("x: " + std::string(c.listen))["x"]);
  }
}

// Every key on the removed list goes with TUN on and off. Unrelated keys stay, and ntp keeps its
// members except write-to-system, which becomes false.
TEST_F(RuntimeProfile, ListenersAndHostChangesOfTheSubscriptionAreRemoved) {
  const std::string hostile =
      "external-controller-tls: 0.0.0.0:9443\n"
      "external-controller-unix: /tmp/ctl.sock\n"
      "external-controller-pipe: ctl-pipe\n"
      "external-doh-server: /dns-query\n"
      "external-ui-url: https://example.invalid/ui.zip\n"
      "external-ui-name: other\n"
      "listeners: [{name: in, type: socks, listen: 0.0.0.0, port: 1080}]\n"
      "tunnels: ['tcp/udp,0.0.0.0:6553,8.8.8.8:53,a']\n"
      "redir-port: 7892\n"
      "tproxy-port: 7893\n"
      "iptables: {enable: true, inbound-interface: eth0}\n"
      "ebpf: {redirect-to-tun: [eth0]}\n"
      "ss-config: ss://aes-128-gcm:pw@:23456\n"
      "vmess-config: vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@:12345\n"
      "tuic-server: {enable: true, listen: '0.0.0.0:10443', token: [t]}\n"
      "ntp: {enable: true, write-to-system: true, server: time.example, port: 123}\n"
      "port: 7891\n"
      "log-level: debug\n";
  // The removals must not depend on the TUN switch.
  for (bool tunOn : {false, true}) {
    json out = patched(hostile, tunOn);
    // The same list as kRemovedKeys except geox-url, which this subscription does not hold.
    for (const char* key : {"external-controller-tls", "external-controller-unix",
                            "external-controller-pipe", "external-doh-server", "external-ui-url",
                            "external-ui-name", "listeners", "tunnels", "redir-port",
                            "tproxy-port", "iptables", "ebpf", "ss-config", "vmess-config",
                            "tuic-server"}) {
      EXPECT_FALSE(out.contains(key)) << key;
    }
    // The subscription's true becomes false, while the server entry next to it survives.
    EXPECT_EQ(out["ntp"]["write-to-system"], false) << out["ntp"].dump();
    EXPECT_EQ(out["ntp"]["server"], "time.example");
    EXPECT_EQ(out["port"], intValue(7891));
    EXPECT_EQ(out["log-level"], "debug");
  }
}

// Standard base64 with '=' padding, three input bytes to four characters. For "a" (0x61), the
// group is 0x610000, giving indices 24 and 16, "YQ", then "==".
std::string base64(std::string_view text) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up, such as UTF-8 of non-ASCII text, from
    // sign-extending into the upper bits of the group.
    uint32_t group = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) group |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) group |= static_cast<unsigned char>(text[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    // With one byte left both trailing characters are '='; with two bytes left only the last one
    // is.
    out += i + 1 < text.size() ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < text.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// The ways a subscription can spell one key of a mapping to the core's
// decoder. `pair` gives the lines of key: value at `indent`; a form may
// add top-level lines before the document (`prelude`, for its anchors).
struct KeyForm {
  // Shows in failure messages and in the names gathered for the core reader pass.
  const char* name;
  // Writes the key and value at the indent: "" at the top level, two spaces inside a section.
  std::string (*pair)(const std::string& key, const std::string& value, const std::string& indent);
  // Returns top-level lines placed before everything else, used by forms that need an anchor.
  std::string (*prelude)(const std::string& key, const std::string& value);
};

// The prelude for forms that refer to no anchor.
std::string noPrelude(const std::string&, const std::string&) { return ""; }

// Spellings the core's decoder reads as the same key: plain, quoted, explicit "? " keys, an alias
// to an anchored scalar, string tags (short, verbatim, local), base64 !!binary on one line or as a
// block, and merges "<<" in several spellings, including through an alias, from a list, and with a
// !!binary key inside.
const KeyForm kKeyForms[] = {
    {"plain", [](auto& k, auto& v, auto& in) { return in + k + ": " + v + "\n"; }, noPrelude},
    {"double quoted", [](auto& k, auto& v, auto& in) { return in + "\"" + k + "\": " + v + "\n"; },
     noPrelude},
    {"single quoted", [](auto& k, auto& v, auto& in) { return in + "'" + k + "': " + v + "\n"; },
     noPrelude},
    {"explicit", [](auto& k, auto& v, auto& in) { return in + "? " + k + "\n" + in + ": " + v + "\n"; },
     noPrelude},
    {"alias", [](auto&, auto& v, auto& in) { return in + "*key : " + v + "\n"; },
     [](auto& k, auto&) { return "x-key: &key " + k + "\n"; }},
    {"!!str", [](auto& k, auto& v, auto& in) { return in + "!!str " + k + ": " + v + "\n"; },
     noPrelude},
    {"verbatim str tag",
     [](auto& k, auto& v, auto& in) { return in + "!<tag:yaml.org,2002:str> " + k + ": " + v + "\n"; },
     noPrelude},
    {"local tag", [](auto& k, auto& v, auto& in) { return in + "!local '" + k + "': " + v + "\n"; },
     noPrelude},
    {"!!binary", [](auto& k, auto& v, auto& in) { return in + "!!binary " + base64(k) + ": " + v + "\n"; },
     noPrelude},
    {"explicit !!binary over lines",
     [](auto& k, auto& v, auto& in) {
       // The encoded key is split after four characters over two indented block lines, so the
       // decoder has to join the lines before it sees the key.
       std::string b = base64(k);
       return in + "? !!binary |\n" + in + "  " + b.substr(0, 4) + "\n" + in + "  " + b.substr(4) +
              "\n" + in + ": " + v + "\n";
     },
     noPrelude},
    {"merge", [](auto& k, auto& v, auto& in) { return in + "<<: {" + k + ": " + v + "}\n"; }, noPrelude},
    {"tagged quoted merge",
     [](auto& k, auto& v, auto& in) { return in + "!!merge \"<<\": {" + k + ": " + v + "}\n"; },
     noPrelude},
    {"verbatim merge tag",
     [](auto& k, auto& v, auto& in) {
       // A verbatim merge tag on a quoted "<<", so the merge is known only from the tag.
       return in + "!<tag:yaml.org,2002:merge> '<<': {" + k + ": " + v + "}\n";
     },
     noPrelude},
    {"non-specific merge", [](auto& k, auto& v, auto& in) { return in + "! <<: {" + k + ": " + v + "}\n"; },
     noPrelude},
    {"merge of an alias", [](auto&, auto&, auto& in) { return in + "<<: *map\n"; },
     [](auto& k, auto& v) { return "x-map: &map {" + k + ": " + v + "}\n"; }},
    {"merge of a list", [](auto& k, auto& v, auto& in) { return in + "<<: [{x-other: 1}, {" + k + ": " + v + "}]\n"; },
     noPrelude},
    {"tagged merge of a !!binary key",
     [](auto& k, auto& v, auto& in) {
       return in + "!!merge '<<': {!!binary " + base64(k) + ": " + v + "}\n";
     },
     noPrelude},
};

// A key the patch removes or owns, with a value that differs from the program's.
struct HostileKey {
  const char* section;  // "" for the top level
  const char* key;
  const char* value;    // a flow value the core would act on
};

// Three groups: the top-level keys of kRemovedKeys, the top-level keys the patch owns, and owned
// keys inside dns, ntp and tun. Each group is combined with every form of kKeyForms.
const HostileKey kHostileKeys[] = {
    // Removed at the top level.
    {"", "geox-url", "{geoip: 'https://example.invalid/geoip.dat'}"},
    {"", "external-controller-tls", "'0.0.0.0:9443'"},
    {"", "external-controller-unix", "/tmp/ctl.sock"},
    {"", "external-controller-pipe", "ctl-pipe"},
    {"", "external-doh-server", "/dns-query"},
    {"", "external-ui-url", "'https://example.invalid/ui.zip'"},
    {"", "external-ui-name", "other"},
    {"", "listeners", "[{name: in, type: socks, listen: '0.0.0.0', port: 1080}]"},
    {"", "tunnels", "['tcp/udp,0.0.0.0:6553,8.8.8.8:53,a']"},
    {"", "redir-port", "7892"},
    {"", "tproxy-port", "7893"},
    {"", "iptables", "{enable: true}"},
    {"", "ebpf", "{redirect-to-tun: [eth0]}"},
    {"", "ss-config", "'ss://aes-128-gcm:pw@:23456'"},
    {"", "vmess-config", "'vmess://1:x@:12345'"},
    {"", "tuic-server", "{enable: true, listen: '0.0.0.0:10443'}"},
    // Owned at the top level.
    {"", "mixed-port", "17778"},
    {"", "allow-lan", "true"},
    {"", "mode", "global"},
    {"", "external-controller", "'0.0.0.0:9999'"},
    {"", "external-controller-cors", "{allow-origins: ['*']}"},
    {"", "external-ui", "/tmp/elsewhere"},
    {"", "geo-auto-update", "true"},
    {"", "secret", "theirs"},
    {"", "profile", "{store-selected: false}"},
    {"", "tun", "{enable: true, stack: gvisor, auto-route: false}"},
    {"", "dns", "{enable: true, listen: '0.0.0.0:53'}"},
    {"", "ntp", "{enable: true, write-to-system: true}"},
    // Owned inside sections.
    {"dns", "listen", "'0.0.0.0:53'"},
    {"dns", "enable", "false"},
    {"ntp", "write-to-system", "true"},
    {"tun", "enable", "true"},
    {"tun", "auto-route", "false"},
    {"tun", "device", "utun9"},
};

// Every key form of every removed and owned key, at the top level and
// inside dns, ntp and tun, patched with TUN on and off and read back by the
// core's own decoder: the patch must see each key as the core does.
TEST_F(RuntimeProfile, HostileKeyFormsNeverReachTheCore) {
  // A configured secret makes patchViolations compare the secret's value, and the subscription's
  // "theirs" must be replaced.
  cfg.Secret = "s3cret";
  // Computed once, so every patch and every invariant check uses the same settings.
  RuntimeSettings s = settings();
  // Parallel vectors filled in step. The core's decoder then reads all written texts in one pass,
  // and index i ties each result back to its case.
  std::vector<std::string> names, written;
  std::vector<bool> tunModes;
  for (const KeyForm& form : kKeyForms) {
    for (const HostileKey& h : kHostileKeys) {
      // The prelude comes first, so any anchor exists before the alias that uses it.
      std::string yaml = form.prelude(h.key, h.value);
      // A named section gets a filler member first, then the key two spaces in, so the key is one
      // member among others.
      if (*h.section) {
        yaml += std::string(h.section) + ":\n  x-member: 1\n" + form.pair(h.key, h.value, "  ");
      } else {
        yaml += form.pair(h.key, h.value, "");
      }
      // A trailing top-level key, so every document continues after the key under test.
      yaml += "proxies: []\n";
      for (bool tunOn : {false, true}) {
        std::string name = std::string(form.name) + " / " + h.section + "." + h.key +
                           (tunOn ? " / TUN on" : " / TUN off");
        auto out = patchProfileForRuntime(s, yaml, tunOn, kDoH);
        // ADD_FAILURE records the failure without stopping, so the remaining forms and keys still
        // run.
        if (!out) {
          ADD_FAILURE() << name << ": " << out.error().text() << "\n" << yaml;
          continue;
        }
        // Our own reading holds the invariants too (the fuzz target's check).
        std::string error;
        // Our own reading must succeed and satisfy the same invariants the core's reading is held
        // to below.
        json own = ownRead(*out, &error);
        EXPECT_TRUE(error.empty()) << name << ": " << error;
        for (const std::string& v : testing::patchViolations(own, s, tunOn)) {
          ADD_FAILURE() << name << " (our reading): " << v << "\n" << yaml << "---\n" << *out;
        }
        // Only successful patches are collected for the core's pass.
        names.push_back(name);
        written.push_back(*out);
        tunModes.push_back(tunOn);
      }
    }
  }
  // 17 forms × 34 keys × 2 modes give 1156 patches. The bound fails when the tables shrink or more
  // than 156 patches fail.
  ASSERT_GT(written.size(), 1000u);
  // Without the core's decoder, the test ends after our own reading.
  if (!testing::requireCoreReader()) return;
  std::vector<std::string> errors;
  // Reads every written text in one call and fills `errors` at the same index as a missing result.
  auto core = testing::coreReadEach(written, &errors);
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // ASSERT stops at the first text the core cannot read, since its invariants cannot be checked.
    ASSERT_TRUE(core[i]) << errors[i] << "\n" << written[i];
    for (const std::string& v : testing::patchViolations(*core[i], s, tunModes[i])) {
      ADD_FAILURE() << v << "\n" << written[i];
    }
  }
}

// Keys with two readings, or values the core could not read, are refused
// rather than guessed at; the previous profile then stays in place.
TEST_F(RuntimeProfile, RefusesKeysItCannotResolve) {
  // Each text can be read more than one way or holds a value that cannot be decoded: an alias to a
  // "<<" scalar, a !!binary key that decodes to a key already present, two merge keys, malformed
  // or non-UTF-8 base64, an !!int tag on a word, and an unpadded !!binary listen value.
  const RefusedPatch cases[] = {
      {"alias of a merge key", "x: &m <<\n*m : {mixed-port: 17778}\n", "指向 \"<<\" 的别名"},
      {"one key twice once decoded", "tunnels: []\n!!binary dHVubmVscw==: ['tcp,0.0.0.0:1,a:1']\n",
       "already defined"},
      {"merge key twice", "<<: {a: 1}\n!!merge \"<<\": {b: 1}\n", "already defined"},
      {"!!binary key without padding", "!!binary dHVubmVscw: []\n", "invalid base64"},
      {"!!binary key with a stray character", "!!binary dHVu*mVscw==: []\n", "invalid base64"},
      {"!!binary key that is not UTF-8", "!!binary /w==: []\n", "UTF-8"},
      {"typed key its text does not have", "!!int tunnels: []\n", "无法确定其读法"},
      {"!!binary listen without padding", "dns: {listen: !!binary MC4wLjAuMDo1Mw}\n", "dns.listen: "},
  };
  for (const RefusedPatch& c : cases) {
    SCOPED_TRACE(c.name);
    // TUN off. The refusal must come from reading the keys, whatever the TUN setting.
    auto out = patchProfileForRuntime(settings(), c.text, false, kDoH);
    // If the patch unexpectedly succeeds, the written text is printed.
    ASSERT_FALSE(out) << *out;
    // Every refusal starts with the same prefix, as in DocumentShapes.
    EXPECT_EQ(out.error().text().rfind("解析订阅配置失败: ", 0), 0u) << out.error().text();
    EXPECT_NE(out.error().text().find(c.error), std::string::npos) << out.error().text();
  }
}

// Provider files: an http provider's download would land on its `path`,
// so the path goes and the core keeps its own file; a file provider may
// only read inside the core's home and off the program's files.
TEST_F(RuntimeProfile, ProviderFilesStayInsideTheCoresHomeAndOffTheProgramsFiles) {
  // Copied so the two extra entries below apply only to this test.
  RuntimeSettings s = settings();
  // Own files added here are protected like the ones from the paths record: a file provider may
  // not name them.
  s.ownFiles.push_back(dir.path() + "/.tarvelnost-cli.lock");
  s.ownFiles.push_back(dir.path() + "/GEOIP.dat");
  struct Case {
    const char* provider;  // one provider's flow mapping
    const char* error;     // empty: accepted
  };
  // An http provider is accepted with any path, since the path is dropped; its type is judged
  // after decoding tags and merges, and "HTTP" in capitals is not http. A file provider's path,
  // relative ones joined to the home and cleaned, must stay inside the home and off every own
  // file.
  const Case cases[] = {
      {"{type: http, format: text, path: ./ui/index.html, url: 'https://x.example/r'}", ""},
      {"{type: http, path: config.json, url: 'https://x.example/r'}", ""},
      {"{type: http, path: /etc/cron.d/x, url: 'https://x.example/r'}", ""},
      {"{type: !!binary aHR0cA==, path: config.json, url: 'https://x.example/r'}", ""},
      {"{<<: {type: http, path: core.log}, url: 'https://x.example/r'}", ""},
      {"{type: file, path: rules/own.yaml}", ""},
      {"{type: file, path: ./sub/../rules/own.yaml}", ""},
      {"{type: inline, payload: ['DOMAIN,x.example']}", ""},
      {"{type: file, path: /etc/passwd}", "不在核心目录"},
      {"{type: file, path: ../outside.yaml}", "不在核心目录"},
      {"{type: file, path: rules/../../outside.yaml}", "不在核心目录"},
      {"{type: file, path: '.'}", "不在核心目录"},
      {"{type: file, path: config.json}", "本程序自己的文件"},
      {"{type: file, path: ./profile.yaml.enc}", "本程序自己的文件"},
      {"{type: file, path: runtime-config.yaml}", "本程序自己的文件"},
      {"{type: file, path: core.log}", "本程序自己的文件"},
      {"{type: file, path: .tarvelnost-cli.lock}", "本程序自己的文件"},
      {"{type: file, path: GEOIP.dat}", "本程序自己的文件"},
      {"{type: file, path: bin/mihomo}", "本程序自己的文件"},
      {"{type: file, path: ui//index.html}", "本程序自己的文件"},
      {"{type: file, path: !!binary Y29uZmlnLmpzb24=}", "本程序自己的文件"},
      {"{type: HTTP, path: config.json, url: 'https://x.example/r'}", "本程序自己的文件"},
      {"{type: file, path: [a]}", "path 不是文本"},
      {"{type: file, path: !!binary Y29uZmlnLmpzb24}", "invalid base64"},
  };
  // The same rules apply to both provider sections.
  for (const char* section : {"rule-providers", "proxy-providers"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(section) + " " + c.provider);
      // Shared through an alias: the other user of the section keeps it.
      std::string yaml = std::string("x-base: &p {x: ") + c.provider + "}\n" + section + ": *p\n";
      auto out = patchProfileForRuntime(s, yaml, false, kDoH);
      if (*c.error) {
        ASSERT_FALSE(out) << *out;
        // The error names the section and the provider "x" after the common prefix.
        EXPECT_EQ(out.error().text().rfind(std::string("解析订阅配置失败: ") + section + " \"x\": ", 0), 0u)
            << out.error().text();
        EXPECT_NE(out.error().text().find(c.error), std::string::npos) << out.error().text();
        continue;
      }
      ASSERT_TRUE(out) << out.error().text();
      json read = ownRead(*out);
      json provider = read[section]["x"];
      // The provider as the subscription wrote it; for an http provider the expected result is
      // that without its path.
      json given = ownRead("v: " + std::string(c.provider))["v"];
      if (given["type"] == "http") given.erase("path");
      EXPECT_EQ(provider, given);
      // The anchored original must be unchanged: the patch edits a copy.
      EXPECT_EQ(read["x-base"]["x"], ownRead("v: " + std::string(c.provider))["v"]);
      // The accepted output must also pass the shared invariants with the extra own files.
      EXPECT_TRUE(testing::patchViolations(read, s, false).empty()) << *out;
    }
  }
}

// Patching an already patched text with the same settings must give the same text, including the
// quoted secret "0123".
TEST_F(RuntimeProfile, PatchingAgainGivesTheSameText) {
  cfg.Secret = "0123";
  for (bool tunOn : {false, true}) {
    SCOPED_TRACE(tunOn);
    std::string once, twice;
    patched(kSubscription, tunOn, &once);
    patched(once, tunOn, &twice);
    EXPECT_EQ(once, twice);
  }
}

// An empty, comment-only or null document counts as an empty mapping and gets the forced keys. A
// sequence, a scalar, an unreadable text or a duplicate key is refused, with a line number where
// the test expects one.
TEST_F(RuntimeProfile, DocumentShapes) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: the patch succeeds with the forced keys only
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"comments only", "# nothing here\n", ""},
      {"null", "~\n", ""},
      {"sequence", "- a\n- b\n", "解析订阅配置失败: line 1: the top level is a sequence, not a mapping"},
      {"text", "just some words\n", "解析订阅配置失败: line 1: the top level is a scalar, not a mapping"},
      {"html", "<html><body>login</body></html>\n", "解析订阅配置失败: "},
      {"invalid", "proxies: [a,\n", "解析订阅配置失败: line "},
      {"duplicate key", "mode: rule\nmode: global\n", "解析订阅配置失败: line 2: mapping key \"mode\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = patchProfileForRuntime(settings(), c.text, false, kDoH);
    if (*c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text().rfind(c.error, 0), 0u) << out.error().text();
      // The error also carries the kind checked by is(), not only the text prefix.
      EXPECT_TRUE(out.error().is("解析订阅配置失败"));
    } else {
      ASSERT_TRUE(out) << out.error().text();
      json read = ownRead(*out);
      EXPECT_EQ(read["mode"], "rule");
      // The eight forced keys with TUN off and no secret, and nothing else.
      EXPECT_EQ(read.size(), 8u) << *out;
    }
  }
}

// A relative home still gives an absolute external-ui, made by pathAbs.
TEST_F(RuntimeProfile, ConsoleDirectoryIsAbsolute) {
  auto out = patchProfileForRuntime(RuntimeSettings::from(cfg, pathsIn("rel-home")), "{}", false, kDoH);
  ASSERT_TRUE(out);
  EXPECT_EQ(ownRead(*out)["external-ui"], pathAbs("rel-home/ui"));
  // Confirms that pathAbs of the relative directory really starts with '/', so the comparison
  // above is about absoluteness.
  EXPECT_EQ(pathAbs("rel-home/ui")[0], '/');
}

// An unset SystemTun counts as off; only an explicit true writes a tun section.
TEST_F(RuntimeProfile, PatchFollowsTheTunSwitch) {
  for (auto [tun, expectTun] : {std::pair<std::optional<bool>, bool>{std::nullopt, false},
                                {false, false}, {true, true}}) {
    cfg.SystemTun = tun;
    // The switch reaches the patch only through systemTunEnabled(cfg).
    auto out = patchProfileForRuntime(settings(), "proxies: []\n", systemTunEnabled(cfg));
    ASSERT_TRUE(out);
    EXPECT_EQ(ownRead(*out).contains("tun"), expectTun);
  }
}

// The values users report broken by other clients, carried through the
// patch inside a proxy: each must read back with the same type and text,
// for us and for the core.
TEST_F(RuntimeProfile, ProxyValuesKeepTheirTypes) {
  struct Case {
    const char* written;
    json expected;
  };
  // Quoted scalars that look like numbers, booleans, null, dates or hex stay text. Unquoted ones
  // keep their types: 443 as tagged int, 0824 and 1.5 as tagged floats in our reader. Escapes, a
  // literal block, emoji with '|', and nested mappings and lists must also survive.
  const Case cases[] = {
      {R"("0123")", "0123"},
      {"'0824'", "0824"},
      {R"("true")", "true"},
      {"'yes'", "yes"},
      {R"("on")", "on"},
      {R"("null")", "null"},
      {R"("~")", "~"},
      {R"("1e3")", "1e3"},
      {R"("0x1F")", "0x1F"},
      {R"("2024-01-01")", "2024-01-01"},
      {R"("")", ""},
      {"443", intValue(443)},
      {"0824", json{{"!!float", 824}}},
      {"1.5", json{{"!!float", 1.5}}},
      {"true", true},
      {"~", nullptr},
      {"\"line one\\nline two\"", "line one\nline two"},
      {"|\n      literal\n      block\n", "literal\nblock\n"},
      {"香港 01 🇭🇰 | SS", "香港 01 🇭🇰 | SS"},
      {"{path: /x, headers: {Host: \"0123.example\"}}",
       json{{"path", "/x"}, {"headers", {{"Host", "0123.example"}}}}},
      {"[h3, \"1\"]", json::array({"h3", "1"})},
  };
  // One proxy per case, in case order, so index i in the output belongs to cases[i].
  std::string yaml = "proxies:\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The literal block case indents its own lines six spaces, deeper than "value:" at four.
    yaml += "  - name: p" + std::to_string(i) + "\n    value: " + cases[i].written + "\n";
  }
  std::string text;
  // TUN on, so the patch also writes tun and dns sections around the proxies.
  json out = patched(yaml, true, &text);
  std::optional<json> core;
  if (coreReaderAvailable()) {
    std::string error;
    core = coreRead(text, &error);
    // When the core's decoder is present, it must read the written text at all before its values
    // are compared.
    ASSERT_TRUE(core) << error;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].written);
    EXPECT_EQ(out["proxies"][i]["value"], cases[i].expected);
    if (core) {
      EXPECT_EQ((*core)["proxies"][i]["value"], cases[i].expected);
    }
  }
}

// Every key the patch does not force reads the same before and after, for
// both readers, across the fixture of tricky scalars.
TEST_F(RuntimeProfile, TrickyFixturePassesThrough) {
  // Every top-level key of the fixture must read the same before and after the patch.
  const std::string in = testing::readText(testing::sourcePath("tests/profile/testdata/tricky.yaml"));
  std::string text;
  json out = patched(in, true, &text);
  json before = ownRead(in);
  for (auto& [key, value] : before.items()) {
    EXPECT_EQ(out[key], value) << key;
  }
  // The core's decoder repeats the same comparison, and must also see the forced tun section.
  if (!testing::requireCoreReader()) return;
  std::string error;
  auto coreBefore = coreRead(in, &error);
  ASSERT_TRUE(coreBefore) << error;
  auto coreAfter = coreRead(text, &error);
  ASSERT_TRUE(coreAfter) << error;
  for (auto& [key, value] : coreBefore->items()) {
    EXPECT_EQ((*coreAfter)[key], value) << key;
  }
  EXPECT_EQ((*coreAfter)["tun"], kTunSection);
}

// Reuses the fixture's config record and temporary home.
class NodeHosts : public RuntimeProfile {};

TEST_F(NodeHosts, RewritesEveryProxyOnTheHost) {
  // Maps old hosts to new ones. The identity entry must leave its proxy as it was.
  cfg.NodeHostRewrite = {{"hk.old.example", "hk.new.example"}, {"same.example", "same.example"}};
  const std::string in =
      "proxies:\n"
      "  - {name: upper, server: HK.OLD.example, port: 443}\n"
      "  - {name: scheme, server: 'https://hk.old.example:8443/path', port: 8443}\n"
      "  - {name: port, server: hk.old.example:9000, port: 9000, password: \"0123\"}\n"
      "  - {name: replaced-already, server: hk.new.example, port: 1}\n"
      "  - {name: identity, server: same.example, port: 2}\n"
      "  - {name: other, server: other.example, port: 3}\n"
      "  - {name: missing, port: 4}\n"
      "  - {name: number, server: 12345, port: 5}\n"
      "  - just a text\n"
      "rules: ['MATCH,DIRECT']\n";
  std::string out = rewriteNodeHosts(cfg.NodeHostRewrite, in);
  json read = ownRead(out);
  // The first four proxies end with the new host alone. The match ignores case, and a scheme, port
  // and path around the host are dropped with it. A proxy already on the new host stays there.
  const char* servers[] = {"hk.new.example", "hk.new.example", "hk.new.example", "hk.new.example",
                           "same.example", "other.example"};
  for (size_t i = 0; i < std::size(servers); ++i) {
    EXPECT_EQ(read["proxies"][i]["server"], servers[i]) << i;
  }
  // Other members of a rewritten proxy keep their values and types, such as the quoted password
  // "0123".
  EXPECT_EQ(read["proxies"][2]["port"], intValue(9000));
  EXPECT_EQ(read["proxies"][2]["password"], "0123");
  // A proxy without a server, one whose server is a number, and a plain text entry are left as
  // they were.
  EXPECT_FALSE(read["proxies"][6].contains("server"));
  EXPECT_EQ(read["proxies"][7]["server"], intValue(12345));
  EXPECT_EQ(read["proxies"][8], "just a text");
  EXPECT_EQ(read["rules"], json::array({"MATCH,DIRECT"}));
}

// When nothing is rewritten, the input comes back byte for byte. This includes an empty table,
// text that is not YAML, a proxies value that is not a list, and a top level that is not a
// mapping; none of these is reported as an error.
TEST_F(NodeHosts, UnchangedInputPassesByteForByte) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> table;
    std::string text;
  };
  const Case cases[] = {
      {"empty table, not even YAML", {}, "<html>not yaml: [</html>"},
      {"no proxy on a listed host", {{"x.example", "y.example"}},
       "# comment kept\nbase: &b {port: 1}\nproxies:\n  - {name: a, server: other.example, <<: *b}\n"},
      {"not YAML", {{"x.example", "y.example"}}, "proxies: [\n"},
      {"proxies not a list", {{"x.example", "y.example"}}, "proxies: {server: x.example}\n"},
      {"top level not a mapping", {{"x.example", "y.example"}}, "- server: x.example\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.NodeHostRewrite = c.table;
    EXPECT_EQ(rewriteNodeHosts(cfg.NodeHostRewrite, c.text), c.text);
  }
}

// A proxy reached through an alias is rewritten on a copy, so the anchored template keeps the old
// host.
TEST_F(NodeHosts, SharedProxyIsCopiedNotEdited) {
  cfg.NodeHostRewrite = {{"x.example", "y.example"}};
  const std::string in =
      "templates: {node: &n {name: a, server: x.example}}\nproxies: [*n]\n";
  json read = ownRead(rewriteNodeHosts(cfg.NodeHostRewrite, in));
  EXPECT_EQ(read["proxies"][0]["server"], "y.example");
  EXPECT_EQ(read["templates"]["node"]["server"], "x.example");
}

// The refresh rewrites hosts in the patch's own parse and writes the text
// in pieces: the same text as patching the rewritten text, with shared and
// merged proxies, an unchanged list, and with TUN on and off.
TEST_F(NodeHosts, OneParseGivesTheTextOfRewriteThenPatch) {
  // patchDocumentForRuntime rewrites hosts and patches in one parse. writeYAML then writes its
  // tree in pieces, which must join to the text of rewriting first and patching the result.
  cfg.NodeHostRewrite = {{"x.example", "y.example"}, {"1.2.3.4", "ip.example"}};
  const std::string texts[] = {
      "templates: {node: &n {name: a, server: x.example}}\nproxies: [*n, {name: b, server: 1.2.3.4}]\n",
      "base: &b {server: x.example, port: 1}\nproxies:\n  - {name: m, <<: *b}\n  - {name: o, server: o.example}\n"
      "proxy-groups: [{name: g, type: select, proxies: [m, o]}]\n",
      "proxies: &p\n  - {name: a, server: x.example}\nagain: *p\ndns: {listen: 0.0.0.0:53}\n",
      "proxies: [{name: a, server: nobody.example}]\n",
      "mixed-port: 1\n",
      "",
  };
  for (const std::string& text : texts) {
    for (bool tun : {false, true}) {
      SCOPED_TRACE(text + (tun ? " (TUN)" : ""));
      // The two-step result used as the reference.
      auto want = patchProfileForRuntime(settings(), rewriteNodeHosts(cfg.NodeHostRewrite, text), tun, kDoH);
      ASSERT_TRUE(want.ok()) << want.error().text();
      auto doc = patchDocumentForRuntime(settings(), text, tun, cfg.NodeHostRewrite, kDoH);
      ASSERT_TRUE(doc.ok()) << doc.error().text();
      std::string got;
      // The callback appends each piece and returns an empty Error; a false result means writing
      // finished without an error.
      ASSERT_FALSE(writeYAML((*doc)->root, [&](std::string_view piece) {
        got.append(piece);
        return Error();
      }));
      EXPECT_EQ(got, *want);
    }
  }
  // A text that cannot be parsed is refused with the same prefix as the plain patch uses.
  auto bad = patchDocumentForRuntime(settings(), "proxies: [\n", false, cfg.NodeHostRewrite, kDoH);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(startsWith(bad.error().text(), "解析订阅配置失败: ")) << bad.error().text();
}

}  // namespace
}  // namespace tarvelnost
