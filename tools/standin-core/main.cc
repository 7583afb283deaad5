// standin-core: a development stand-in for the proxy core. It has no
// protocol engines: it reads the runtime profile, builds the proxies and
// groups the profile describes, answers the core's REST controller the way
// the client and the web console expect, and proxies on its mixed port by
// going straight to each destination, so that the client can be developed
// and tested on a machine without the real core.
//
// Command line (the core's): -d <dir> -f <profile> -ext-ctl <host:port>
// -secret <secret>; -v prints the version. Flags take one or two dashes and
// "-flag value" or "-flag=value". An empty -ext-ctl or -secret keeps the
// profile's own external-controller / secret.
//
// What it does:
//   * proxies from `proxies`, groups from `proxy-groups` (select, url-test,
//     fallback, load-balance, relay), the built-ins DIRECT, REJECT,
//     REJECT-DROP, PASS, COMPATIBLE and a GLOBAL selector over DIRECT,
//     REJECT, every proxy and every group;
//   * GET /version, GET /proxies, GET|PUT /proxies/{name},
//     GET /proxies/{name}/delay?timeout=&url=&expected=, GET /group,
//     GET /group/{name}, GET /group/{name}/delay, GET|PATCH|PUT /configs
//     (PUT reloads the profile from {"path"} or {"payload"}),
//     GET|DELETE /connections, DELETE /connections/{id}, GET /traffic and
//     GET /memory (one JSON line a second for as long as the client
//     reads); names in paths are percent-decoded once;
//   * with a secret every API request needs "Authorization: Bearer <secret>"
//     (401 otherwise); /ui needs none and serves `external-ui`;
//   * CORS from `external-controller-cors` (allow-origins, default "*";
//     allow-private-network, default true);
//   * `mixed-port` at 127.0.0.1: HTTP proxy and SOCKS5, every connection
//     sent directly and logged with the rule (DOMAIN, DOMAIN-SUFFIX,
//     DOMAIN-KEYWORD, IP-CIDR, DST-PORT, MATCH; others never match) and the
//     group/node the real core would use; REJECT closes the connection; a
//     port it cannot bind is logged only, the controller serves anyway;
//   * `tun.enable` reads true in GET /configs only with CAP_NET_ADMIN (or
//     STANDIN_TUN_OK); otherwise the failure is logged, as the core does;
//   * delay tests: a HEAD request to the test address straight from here,
//     bounded by the timeout, unless a delay knob below is set;
//   * with `profile.store-selected` the groups' selections are kept in
//     <dir>/standin-selected.json across restarts and reloads;
//   * logs to standard output; SIGTERM or SIGINT ends it with status 0,
//     open connections and waiting delay tests included; a profile it
//     cannot read or understand ends it with status 1.
//
// Knobs for tests (environment variables). Setting any of the first four,
// even empty, makes every delay test simulated (nothing leaves the machine):
//   STANDIN_FAIL_NODES="a,b"     delay tests of these names time out after
//                                the request's timeout: 504
//                                {"message":"Timeout"}, history delay 0
//   STANDIN_ERROR_NODES="a,b"    delay tests of these names fail at once: 503
//                                {"message":"An error occurred in the delay test"}
//   STANDIN_DELAYS="a=120,b=45"  fixed simulated delays in milliseconds;
//                                other names get 20..299 ms derived from
//                                the name (the same on every run). A test
//                                waits its delay; a delay above the
//                                request's timeout waits the timeout and
//                                is answered as a timeout
//   STANDIN_DELAY_SLEEP_MS=n     every simulated test waits exactly n ms
//                                instead (0: answers at once)
//   STANDIN_NO_CONTROLLER=1      never opens the controller (a core whose
//                                controller does not answer)
//   STANDIN_TUN_OK=1             the TUN device counts as created without
//                                CAP_NET_ADMIN
//   STANDIN_STREAM_INTERVAL_MS=n /traffic and /memory write a line every n ms
//                                instead of every second; /traffic counts
//                                the bytes of that interval
// A name in these lists is the tested proxy itself or, for a group, the
// proxy its selection leads to.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <libfyaml.h>
#include <nlohmann/json.hpp>

#include "tools/standin-core/mixed_proxy.h"
#include "util/strings.h"
#include "util/url.h"

namespace {

using nlohmann::json;

constexpr char kVersion[] = "dev-standin (development stand-in, not a proxy core)";
constexpr char kSelectionFile[] = "standin-selected.json";
constexpr size_t kHistoryLength = 10;

// ---- logging ---------------------------------------------------------------

std::mutex g_logMutex;

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

void logLine(const char* level, const std::string& msg) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::string escaped;
  for (char c : msg) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped.push_back(c);
  }
  std::printf("time=\"%s\" level=%s msg=\"%s\"\n", timestamp().c_str(), level, escaped.c_str());
  std::fflush(stdout);
}

// ---- small text helpers ----------------------------------------------------

using tarvelnost::parseDecimal;
using tarvelnost::toLower;
using tarvelnost::trimSpace;

// The non-empty pieces of `s` between separators.
std::vector<std::string> splitList(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (auto& piece : tarvelnost::split(s, sep)) {
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

// ---- the profile -----------------------------------------------------------

// Owns a parsed YAML document.
struct Yaml {
  fy_document* doc = nullptr;
  ~Yaml() {
    if (doc) fy_document_destroy(doc);
  }
};

std::optional<std::string> scalar(fy_node* n) {
  if (!n || fy_node_get_type(n) != FYNT_SCALAR) return std::nullopt;
  size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  if (!s) return std::nullopt;
  return std::string(s, len);
}

fy_node* member(fy_node* map, const std::string& key) {
  if (!map || fy_node_get_type(map) != FYNT_MAPPING) return nullptr;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(map, &iter)) {
    if (scalar(fy_node_pair_key(pair)) == key) return fy_node_pair_value(pair);
  }
  return nullptr;
}

std::string text(fy_node* map, const std::string& key, const std::string& fallback = {}) {
  return scalar(member(map, key)).value_or(fallback);
}

bool truth(fy_node* map, const std::string& key, bool fallback) {
  auto v = scalar(member(map, key));
  if (!v) return fallback;
  std::string l = toLower(*v);
  if (l == "true" || l == "yes" || l == "on") return true;
  if (l == "false" || l == "no" || l == "off") return false;
  return fallback;
}

std::vector<std::string> textList(fy_node* n) {
  std::vector<std::string> out;
  if (!n) return out;
  if (fy_node_get_type(n) == FYNT_SEQUENCE) {
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(n, &iter)) {
      if (auto s = scalar(item)) out.push_back(*s);
    }
  } else if (auto s = scalar(n)) {
    out.push_back(*s);
  }
  return out;
}

struct DelayEntry {
  std::string time;
  int delay = 0;
};

// One proxy, built-in or group, as the controller reports it.
struct Entry {
  std::string name;
  std::string type;
  bool udp = false;
  bool group = false;
  bool hasNow = false;  // every group but LoadBalance
  std::vector<std::string> all;
  std::string now;
  std::string testUrl;
  bool alive = true;
  std::deque<DelayEntry> history;
  struct Extra {
    bool alive = true;
    std::deque<DelayEntry> history;
  };
  std::map<std::string, Extra> extra;  // by test URL

  // Whether PUT /proxies/{name} may change the selection.
  bool selectable() const { return type == "Selector" || type == "URLTest" || type == "Fallback"; }

  json toJSON() const {
    auto historyJSON = [](const std::deque<DelayEntry>& history) {
      json h = json::array();
      for (const auto& d : history) h.push_back({{"time", d.time}, {"delay", d.delay}});
      return h;
    };
    json x = json::object();
    for (const auto& [url, e] : extra) x[url] = {{"alive", e.alive}, {"history", historyJSON(e.history)}};
    json j = {{"name", name},   {"type", type},     {"udp", udp},          {"xudp", false},
              {"alive", alive}, {"history", historyJSON(history)},     {"extra", x}};
    if (group) {
      j["all"] = all;
      if (hasNow) j["now"] = now;
      j["hidden"] = false;
      j["icon"] = "";
      if (type == "URLTest" || type == "Fallback") j["testUrl"] = testUrl;
    }
    return j;
  }
};

std::string proxyTypeName(const std::string& raw) {
  static const std::map<std::string, std::string> kNames = {
      {"ss", "Shadowsocks"}, {"ssr", "ShadowsocksR"}, {"snell", "Snell"},
      {"socks5", "Socks5"},  {"http", "Http"},        {"vmess", "Vmess"},
      {"vless", "Vless"},    {"trojan", "Trojan"},    {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},   {"wireguard", "WireGuard"},
      {"ssh", "Ssh"},        {"mieru", "Mieru"},      {"anytls", "AnyTLS"},
      {"direct", "Direct"},  {"dns", "Dns"}};
  auto it = kNames.find(toLower(raw));
  if (it != kNames.end()) return it->second;
  std::string t = toLower(raw);
  if (!t.empty()) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

std::optional<std::string> groupTypeName(const std::string& raw) {
  static const std::map<std::string, std::string> kNames = {{"select", "Selector"},
                                                           {"url-test", "URLTest"},
                                                           {"fallback", "Fallback"},
                                                           {"load-balance", "LoadBalance"},
                                                           {"relay", "Relay"}};
  auto it = kNames.find(toLower(raw));
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

// One line of `rules`: "TYPE,payload,target[,no-resolve]" or "MATCH,target".
struct Rule {
  std::string type;  // the core's name: "DomainSuffix", "IPCIDR", "Match", ...
  std::string payload;
  std::string target;
};

std::optional<Rule> parseRule(const std::string& line) {
  static const std::map<std::string, std::string> kTypes = {
      {"DOMAIN", "Domain"},       {"DOMAIN-SUFFIX", "DomainSuffix"}, {"DOMAIN-KEYWORD", "DomainKeyword"},
      {"DOMAIN-REGEX", "DomainRegex"}, {"IP-CIDR", "IPCIDR"},       {"IP-CIDR6", "IPCIDR"},
      {"DST-PORT", "DstPort"},    {"SRC-PORT", "SrcPort"},         {"GEOIP", "GeoIP"},
      {"GEOSITE", "GeoSite"},     {"RULE-SET", "RuleSet"},         {"PROCESS-NAME", "Process"},
      {"MATCH", "Match"},         {"FINAL", "Match"}};
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    parts.push_back(trimSpace(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string upper = parts[0];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = kTypes.find(upper);
  Rule r;
  r.type = it == kTypes.end() ? upper : it->second;
  if (r.type == "Match") {
    if (parts.size() < 2) return std::nullopt;
    r.target = parts[1];
  } else {
    if (parts.size() < 3) return std::nullopt;
    r.payload = parts[1];
    r.target = parts[2];
  }
  return r;
}

// Everything the stand-in takes from the profile and the command line.
struct Settings {
  std::string home = ".";
  std::string profilePath;
  std::string controller;
  std::string secret;
  std::string externalUI;
  std::vector<std::string> allowOrigins{"*"};
  bool allowPrivateNetwork = true;
  long mixedPort = 0;
  bool allowLan = false;
  std::string mode = "rule";
  std::string logLevel = "info";
  bool storeSelected = false;
  bool tunEnable = false;
  std::string tunStack;
  bool tunAutoRoute = false;
  bool tunAutoDetect = false;
  std::vector<std::string> tunDnsHijack;
  std::vector<Rule> rules;
};

struct LoadError {
  std::string message;
};

// Reads proxies and groups in profile order. Throws LoadError on a profile
// the real core would refuse too (duplicate names, unknown members).
std::vector<Entry> buildEntries(fy_node* root) {
  std::vector<Entry> entries;
  std::set<std::string> names;
  auto add = [&](Entry e) {
    if (!names.insert(e.name).second) throw LoadError{"proxy " + e.name + " is the duplicate name"};
    entries.push_back(std::move(e));
  };
  for (const char* builtin : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"}) {
    Entry e;
    e.name = builtin;
    static const std::map<std::string, std::string> kTypes = {{"DIRECT", "Direct"},
                                                             {"REJECT", "Reject"},
                                                             {"REJECT-DROP", "RejectDrop"},
                                                             {"PASS", "Pass"},
                                                             {"COMPATIBLE", "Compatible"}};
    e.type = kTypes.at(builtin);
    e.udp = true;
    add(std::move(e));
  }
  std::vector<std::string> proxyNames, groupNames;
  if (fy_node* list = member(root, "proxies"); list && fy_node_get_type(list) == FYNT_SEQUENCE) {
    void* iter = nullptr;
    int index = 0;
    while (fy_node* p = fy_node_sequence_iterate(list, &iter)) {
      std::string name = text(p, "name");
      std::string type = text(p, "type");
      if (name.empty()) throw LoadError{"proxy " + std::to_string(index) + ": missing name"};
      if (type.empty()) throw LoadError{"proxy " + std::to_string(index) + ": missing type"};
      Entry e;
      e.name = name;
      e.type = proxyTypeName(type);
      e.udp = truth(p, "udp", false);
      add(std::move(e));
      proxyNames.push_back(name);
      ++index;
    }
  }
  size_t firstGroup = entries.size();
  if (fy_node* list = member(root, "proxy-groups"); list && fy_node_get_type(list) == FYNT_SEQUENCE) {
    void* iter = nullptr;
    int index = 0;
    while (fy_node* g = fy_node_sequence_iterate(list, &iter)) {
      std::string name = text(g, "name");
      if (name.empty()) throw LoadError{"proxy group " + std::to_string(index) + ": missing name"};
      auto type = groupTypeName(text(g, "type"));
      if (!type) throw LoadError{"proxy group " + name + ": unsupported type " + text(g, "type")};
      Entry e;
      e.name = name;
      e.type = *type;
      e.group = true;
      e.udp = true;
      e.all = textList(member(g, "proxies"));
      e.hasNow = e.type != "LoadBalance";
      if (e.hasNow && !e.all.empty()) e.now = e.all.front();
      e.testUrl = text(g, "url", "https://www.gstatic.com/generate_204");
      add(std::move(e));
      groupNames.push_back(name);
      ++index;
    }
  }
  for (size_t i = firstGroup; i < entries.size(); ++i) {
    for (const auto& m : entries[i].all) {
      if (!names.count(m)) throw LoadError{"proxy group " + entries[i].name + ": '" + m + "' not found"};
    }
  }
  Entry global;
  global.name = "GLOBAL";
  global.type = "Selector";
  global.group = true;
  global.hasNow = true;
  global.udp = true;
  global.all = {"DIRECT", "REJECT"};
  global.all.insert(global.all.end(), proxyNames.begin(), proxyNames.end());
  global.all.insert(global.all.end(), groupNames.begin(), groupNames.end());
  global.now = global.all.front();
  if (names.count("GLOBAL")) throw LoadError{"proxy GLOBAL is the duplicate name"};
  entries.push_back(std::move(global));
  return entries;
}

void readSettings(fy_node* root, Settings& s) {
  if (std::string ctl = text(root, "external-controller"); s.controller.empty()) s.controller = ctl;
  if (s.secret.empty()) s.secret = text(root, "secret");
  s.externalUI = text(root, "external-ui");
  if (!s.externalUI.empty() && s.externalUI[0] != '/') s.externalUI = s.home + "/" + s.externalUI;
  if (fy_node* cors = member(root, "external-controller-cors")) {
    if (fy_node* origins = member(cors, "allow-origins")) s.allowOrigins = textList(origins);
    s.allowPrivateNetwork = truth(cors, "allow-private-network", true);
  }
  if (auto port = parseDecimal(text(root, "mixed-port"))) s.mixedPort = *port;
  s.allowLan = truth(root, "allow-lan", false);
  std::string mode = toLower(text(root, "mode", "rule"));
  s.mode = (mode == "global" || mode == "direct") ? mode : "rule";
  s.logLevel = text(root, "log-level", "info");
  s.storeSelected = truth(member(root, "profile"), "store-selected", false);
  fy_node* tun = member(root, "tun");
  s.tunEnable = truth(tun, "enable", false);
  s.tunStack = text(tun, "stack", "gvisor");
  s.tunAutoRoute = truth(tun, "auto-route", false);
  s.tunAutoDetect = truth(tun, "auto-detect-interface", false);
  s.tunDnsHijack = textList(member(tun, "dns-hijack"));
  s.rules.clear();
  for (const auto& line : textList(member(root, "rules"))) {
    if (auto rule = parseRule(line)) s.rules.push_back(*rule);
  }
}

// ---- reading the profile -----------------------------------------------------

bool readWhole(const std::string& path, std::string& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Reads the settings, proxies and groups of a profile text into `s` and
// `entries`; the error (for "Parse config error: ...") when the real core
// would refuse the profile too. `where` names the text in errors.
std::optional<std::string> parseProfile(const std::string& text, const std::string& where, Settings& s,
                                        std::vector<Entry>& entries) {
  Yaml yaml;
  fy_node* root = nullptr;
  if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_RESOLVE_DOCUMENT);
    yaml.doc = fy_document_build_from_string(&cfg, text.data(), text.size());
    if (!yaml.doc) return where + " is not valid YAML";
    root = fy_document_root(yaml.doc);
    if (root && fy_node_get_type(root) != FYNT_MAPPING) return "the top level of " + where + " is not a mapping";
  }
  try {
    readSettings(root, s);
    entries = buildEntries(root);
  } catch (const LoadError& e) {
    return e.message;
  }
  return std::nullopt;
}

// ---- rules -------------------------------------------------------------------

// Whether `ip` lies in `cidr` ("10.0.0.0/8", "fd00::/8"); false for a host
// name or a malformed range.
bool cidrContains(const std::string& cidr, const std::string& ip) {
  size_t slash = cidr.find('/');
  std::string net = cidr.substr(0, slash);
  unsigned char a[16] = {}, b[16] = {};
  int family = net.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(family, net.c_str(), a) != 1 || ::inet_pton(family, ip.c_str(), b) != 1) return false;
  long bits = family == AF_INET ? 32 : 128;
  if (slash != std::string::npos) {
    auto n = parseDecimal(cidr.substr(slash + 1));
    if (!n || *n < 0 || *n > bits) return false;
    bits = *n;
  }
  for (long i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// "80", "8000-9000", "80/443" as the core reads DST-PORT.
bool portInRanges(const std::string& ranges, long port) {
  for (const auto& part : splitList(ranges, '/')) {
    size_t dash = part.find('-');
    auto lo = parseDecimal(trimSpace(part.substr(0, dash)));
    auto hi = dash == std::string::npos ? lo : parseDecimal(trimSpace(part.substr(dash + 1)));
    if (lo && hi && port >= *lo && port <= *hi) return true;
  }
  return false;
}

// Whether a rule takes a connection to host:port. Rules that need data the
// stand-in does not read (GEOIP, GEOSITE, RULE-SET, processes) never match.
bool ruleMatches(const Rule& r, const std::string& host, uint16_t port) {
  std::string h = toLower(host), p = toLower(r.payload);
  if (r.type == "Match") return true;
  if (r.type == "Domain") return h == p;
  if (r.type == "DomainSuffix") return h == p || (h.size() > p.size() && h.ends_with("." + p));
  if (r.type == "DomainKeyword") return !p.empty() && h.find(p) != std::string::npos;
  if (r.type == "IPCIDR") return cidrContains(r.payload, host);
  if (r.type == "DstPort") return portInRanges(r.payload, port);
  return false;
}

// ---- the running state -------------------------------------------------------

struct Knobs {
  bool simulated = false;  // any delay knob set: delay tests never leave the machine
  std::set<std::string> failNodes;
  std::set<std::string> errorNodes;
  std::map<std::string, int> delays;
  std::optional<int> sleepMs;
  bool noController = false;
  bool tunOk = false;
  int streamIntervalMs = 1000;
};

Knobs readKnobs() {
  Knobs k;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  for (const char* name : {"STANDIN_FAIL_NODES", "STANDIN_ERROR_NODES", "STANDIN_DELAYS", "STANDIN_DELAY_SLEEP_MS"}) {
    if (std::getenv(name)) k.simulated = true;
  }
  for (auto& n : splitList(env("STANDIN_FAIL_NODES"), ',')) k.failNodes.insert(n);
  for (auto& n : splitList(env("STANDIN_ERROR_NODES"), ',')) k.errorNodes.insert(n);
  for (auto& pair : splitList(env("STANDIN_DELAYS"), ',')) {
    size_t eq = pair.rfind('=');
    if (eq == std::string::npos) continue;
    if (auto ms = parseDecimal(pair.substr(eq + 1))) k.delays[pair.substr(0, eq)] = static_cast<int>(*ms);
  }
  if (auto ms = parseDecimal(env("STANDIN_DELAY_SLEEP_MS")); ms && *ms >= 0) k.sleepMs = static_cast<int>(*ms);
  k.noController = !env("STANDIN_NO_CONTROLLER").empty() && env("STANDIN_NO_CONTROLLER") != "0";
  k.tunOk = !env("STANDIN_TUN_OK").empty() && env("STANDIN_TUN_OK") != "0";
  if (auto ms = parseDecimal(env("STANDIN_STREAM_INTERVAL_MS")); ms && *ms > 0 && *ms <= 60000) {
    k.streamIntervalMs = static_cast<int>(*ms);
  }
  return k;
}

// Whether this process may create a TUN device: CAP_NET_ADMIN (bit 12) in
// its effective capabilities.
bool hasNetAdmin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (caps >> 12) & 1;
    }
  }
  return ::geteuid() == 0;
}

// The result of one delay test.
struct Probe {
  int status = 200;  // 200, 503 (error) or 504 (timeout)
  int delay = 0;     // milliseconds, on success
};

// Accepted HTTP statuses of a delay test ("200/204/300-399"); empty accepts
// every status.
using StatusRanges = std::vector<std::pair<long, long>>;

std::optional<StatusRanges> parseRanges(const std::string& text) {
  StatusRanges out;
  for (const auto& part : splitList(text, '/')) {
    size_t dash = part.find('-');
    auto lo = parseDecimal(trimSpace(part.substr(0, dash)));
    auto hi = dash == std::string::npos ? lo : parseDecimal(trimSpace(part.substr(dash + 1)));
    if (!lo || !hi || *lo < 0 || *hi < 0 || *lo > 65535 || *hi > 65535) return std::nullopt;
    out.emplace_back(std::min(*lo, *hi), std::max(*lo, *hi));
  }
  return out;
}

class Core {
 public:
  // `base` holds what the command line gave; the profile fills the rest.
  Core(Settings base, Settings settings, std::vector<Entry> entries, Knobs knobs)
      : base_(std::move(base)), s_(std::move(settings)), knobs_(std::move(knobs)) {
    install(std::move(entries));
    tunUp_ = hasNetAdmin() || knobs_.tunOk;
    reportTun();
  }

  const Settings& settings() const { return s_; }

  // The proxy behind the mixed port, for /connections and reloads.
  void attach(standin::MixedProxy* proxy) { proxy_ = proxy; }

  // Where the rules send a connection; called from the proxy's thread.
  standin::Route routeFor(const std::string& host, uint16_t port);

  void handle(const httplib::Request& req, httplib::Response& res);

  // Ends every delay test still waiting: the process is ending.
  void shutdown() {
    std::lock_guard<std::mutex> lock(stopMu_);
    stopping_ = true;
    stopCv_.notify_all();
  }

 private:
  void install(std::vector<Entry> entries) {
    entries_.clear();
    index_.clear();
    for (auto& e : entries) {
      index_[e.name] = entries_.size();
      entries_.push_back(std::move(e));
    }
    mode_ = s_.mode;
    if (s_.storeSelected) restoreSelections();
  }

  void reportTun() {
    if (s_.tunEnable && !tunUp_) {
      logLine("error", "Start TUN listening error: configure tun interface: operation not permitted");
    }
  }

  Entry* find(const std::string& name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }

  std::string selectionPath() const { return s_.home + "/" + kSelectionFile; }

  void restoreSelections() {
    std::ifstream f(selectionPath());
    if (!f) return;
    json saved = json::parse(f, nullptr, false);
    if (!saved.is_object()) return;
    for (auto& [group, value] : saved.items()) {
      Entry* g = find(group);
      if (!g || !g->selectable() || !value.is_string()) continue;
      std::string m = value.get<std::string>();
      if (std::find(g->all.begin(), g->all.end(), m) != g->all.end()) g->now = m;
    }
    logLine("info", "restored selections from " + selectionPath());
  }

  void saveSelections() {
    json saved = json::object();
    for (const auto& e : entries_) {
      if (e.group && e.selectable()) saved[e.name] = e.now;
    }
    std::string tmp = selectionPath() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << saved.dump();
      if (!f) {
        logLine("warning", "cannot write " + tmp);
        return;
      }
    }
    if (std::rename(tmp.c_str(), selectionPath().c_str()) != 0) {
      logLine("warning", "cannot store selections: " + std::string(std::strerror(errno)));
    }
  }

  int simulatedDelay(const std::string& name) const {
    auto it = knobs_.delays.find(name);
    if (it != knobs_.delays.end()) return it->second;
    uint32_t h = 2166136261u;  // FNV-1a: the same delay for a name on every run
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return 20 + static_cast<int>(h % 280);
  }

  // The path from `name` down nested groups to the proxy that carries the
  // traffic: [name, its selection, ...]. A LoadBalance or Relay group goes
  // on with its first member.
  std::vector<std::string> pathOf(const std::string& name) {
    std::vector<std::string> path{name};
    for (int depth = 0; depth < 16; ++depth) {
      Entry* e = find(path.back());
      if (!e || !e->group) break;
      std::string next = e->hasNow ? e->now : (e->all.empty() ? "" : e->all.front());
      if (next.empty()) break;
      path.push_back(next);
    }
    return path;
  }
  std::string leafOf(const std::string& name) { return pathOf(name).back(); }

  void record(Entry& e, const std::string& url, int delay) {
    auto push = [&](std::deque<DelayEntry>& history) {
      history.push_back({timestamp(), delay});
      while (history.size() > kHistoryLength) history.pop_front();
    };
    push(e.history);
    e.alive = delay > 0;
    if (!url.empty()) {
      auto& extra = e.extra[url];
      push(extra.history);
      extra.alive = delay > 0;
    }
  }

  // Waits `ms`, or less when the process ends; false when it ends.
  bool pause(int ms) {
    std::unique_lock<std::mutex> lock(stopMu_);
    return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }

  // Answers 200 and then writes the line `next` gives, every interval, for
  // as long as the client reads and the process runs.
  void stream(httplib::Response& res, std::function<std::string()> next);

  // One delay test of `name`, which leads to the proxy `leaf`; run without
  // the lock: simulated from the knobs, else a HEAD request to `url`
  // straight from here.
  Probe measure(const std::string& name, const std::string& leaf, long timeout, const std::string& url,
                const StatusRanges& expected);

  json configsJSON() const {
    return {{"port", 0},
            {"socks-port", 0},
            {"redir-port", 0},
            {"tproxy-port", 0},
            {"mixed-port", s_.mixedPort},
            {"tun",
             {{"enable", s_.tunEnable && tunUp_},
              {"device", ""},
              {"stack", s_.tunStack},
              {"dns-hijack", s_.tunDnsHijack},
              {"auto-route", s_.tunAutoRoute},
              {"auto-detect-interface", s_.tunAutoDetect},
              {"file-descriptor", 0}}},
            {"allow-lan", s_.allowLan},
            {"bind-address", "*"},
            {"mode", mode_},
            {"log-level", s_.logLevel},
            {"ipv6", false}};
  }

  void serveUI(const std::string& rest, httplib::Response& res);
  void route(const httplib::Request& req, const std::vector<std::string>& segs, const std::string& query,
             std::unique_lock<std::mutex>& lock, httplib::Response& res);
  void delayOne(const std::string& name, const std::string& query, std::unique_lock<std::mutex>& lock,
                httplib::Response& res);
  void delayGroup(const std::string& name, const std::string& query, std::unique_lock<std::mutex>& lock,
                  httplib::Response& res);
  void reload(const std::string& body, std::unique_lock<std::mutex>& lock, httplib::Response& res);

  Settings base_;
  Settings s_;
  Knobs knobs_;
  bool tunUp_ = false;
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::map<std::string, size_t> index_;
  std::string mode_;
  standin::MixedProxy* proxy_ = nullptr;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// A reply whose keys keep the order they were built in.
void replyOrdered(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void message(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, json{{"message", text}});
}

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// The first value of `key` in a query; empty when it has none.
std::string queryValue(const tarvelnost::url::QueryValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second.front();
}

std::string contentType(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"}};
  size_t dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = kTypes.find(toLower(path.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

void Core::serveUI(const std::string& rest, httplib::Response& res) {
  if (s_.externalUI.empty()) return notFound(res);
  auto decoded = tarvelnost::url::pathUnescape(rest);
  if (!decoded) return notFound(res);
  std::string rel = *decoded;
  for (const auto& seg : splitList(rel, '/')) {
    if (seg == "..") return notFound(res);
  }
  std::string path = s_.externalUI + "/" + rel;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) path += "/index.html";
  std::ifstream f(path, std::ios::binary);
  if (!f || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound(res);
  std::stringstream ss;
  ss << f.rdbuf();
  res.status = 200;
  res.set_content(ss.str(), contentType(path));
}

void Core::handle(const httplib::Request& req, httplib::Response& res) {
  std::string origin = req.get_header_value("Origin");
  bool originAllowed = false;
  bool wildcard = false;
  if (!origin.empty()) {
    for (const auto& o : s_.allowOrigins) {
      if (o == "*") wildcard = true;
      if (o == "*" || o == origin) originAllowed = true;
    }
  }
  if (originAllowed) {
    res.set_header("Access-Control-Allow-Origin", wildcard ? "*" : origin);
    res.set_header("Vary", "Origin");
  }
  // A preflight carries no credentials: it is answered before the secret
  // is checked, with the permissions only for an allowed origin.
  if (req.method == "OPTIONS" && !origin.empty() && req.has_header("Access-Control-Request-Method")) {
    if (originAllowed) {
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
      std::string headers = req.get_header_value("Access-Control-Request-Headers");
      if (!headers.empty()) res.set_header("Access-Control-Allow-Headers", headers);
      res.set_header("Access-Control-Max-Age", "300");
      if (s_.allowPrivateNetwork && toLower(req.get_header_value("Access-Control-Request-Private-Network")) == "true") {
        res.set_header("Access-Control-Allow-Private-Network", "true");
      }
    }
    res.status = 204;
    return;
  }

  std::string target = req.target.empty() ? req.path : req.target;
  size_t q = target.find('?');
  std::string rawPath = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);

  if (rawPath == "/ui") {
    res.set_redirect("/ui/", 301);
    return;
  }
  if (rawPath.rfind("/ui/", 0) == 0) {
    if (req.method != "GET" && req.method != "HEAD") return notFound(res);
    return serveUI(rawPath.substr(4), res);
  }

  if (!s_.secret.empty() && req.get_header_value("Authorization") != "Bearer " + s_.secret) {
    return message(res, 401, "Unauthorized");
  }

  std::vector<std::string> segs;
  if (rawPath.empty() || rawPath[0] != '/') return notFound(res);
  size_t start = 1;
  while (start <= rawPath.size()) {
    size_t slash = rawPath.find('/', start);
    if (slash == std::string::npos) slash = rawPath.size();
    auto seg = tarvelnost::url::pathUnescape(std::string_view(rawPath).substr(start, slash - start));
    if (!seg) return message(res, 400, "Body invalid");
    segs.push_back(*seg);
    start = slash + 1;
  }
  if (!segs.empty() && segs.back().empty() && segs.size() > 1) segs.pop_back();

  std::unique_lock<std::mutex> lock(mu_);
  route(req, segs, query, lock, res);
}

void Core::route(const httplib::Request& req, const std::vector<std::string>& segs, const std::string& query,
                 std::unique_lock<std::mutex>& lock, httplib::Response& res) {
  const std::string& m = req.method;
  auto methodNotAllowed = [&] {
    res.status = 405;
    res.set_content("", "text/plain");
  };
  const std::string first = segs.empty() ? "" : segs[0];

  if (segs.size() == 1 && first.empty()) {
    if (m != "GET") return methodNotAllowed();
    return reply(res, 200, json{{"hello", "standin"}});
  }
  if (first == "version" && segs.size() == 1) {
    if (m != "GET") return methodNotAllowed();
    return reply(res, 200, json{{"meta", true}, {"version", kVersion}});
  }
  if (first == "configs" && segs.size() == 1) {
    if (m == "GET") return reply(res, 200, configsJSON());
    if (m == "PUT") return reload(req.body, lock, res);
    if (m != "PATCH") return methodNotAllowed();
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return message(res, 400, "Body invalid");
    if (body.contains("mode")) {
      if (!body["mode"].is_string()) return message(res, 400, "Body invalid");
      std::string mode = toLower(body["mode"].get<std::string>());
      if (mode != "rule" && mode != "global" && mode != "direct") {
        return message(res, 400, "Body invalid");
      }
      if (mode != mode_) logLine("info", "Switch mode to " + mode);
      mode_ = mode;
    }
    res.status = 204;
    return;
  }
  if (first == "connections" && segs.size() <= 2) {
    if (segs.size() == 1 && m == "GET") return replyOrdered(res, 200, proxy_->connections());
    if (m != "DELETE") return methodNotAllowed();
    if (proxy_ && segs.size() == 1) proxy_->closeAll();
    if (proxy_ && segs.size() == 2) proxy_->close(segs[1]);
    res.status = 204;
    return;
  }
  if ((first == "traffic" || first == "memory") && segs.size() == 1) {
    if (m != "GET") return methodNotAllowed();
    if (first == "memory") {
      return stream(res, [] {
        return "{\"inuse\":" + std::to_string(standin::residentMemory()) + ",\"oslimit\":0}\n";
      });
    }
    // Each line counts what was forwarded since the line before.
    auto last = std::make_shared<standin::MixedProxy::Totals>(proxy_->totals());
    standin::MixedProxy* proxy = proxy_;
    return stream(res, [proxy, last] {
      standin::MixedProxy::Totals now = proxy->totals();
      std::string line = "{\"up\":" + std::to_string(now.upload - last->upload) +
                         ",\"down\":" + std::to_string(now.download - last->download) + "}\n";
      *last = now;
      return line;
    });
  }
  if (first == "group") {
    if (m != "GET") return methodNotAllowed();
    if (segs.size() == 1) {
      json groups = json::array();
      for (const auto& e : entries_) {
        if (e.group) groups.push_back(e.toJSON());
      }
      return reply(res, 200, json{{"proxies", groups}});
    }
    Entry* g = find(segs[1]);
    if (!g || !g->group) return message(res, 404, "Resource not found");
    if (segs.size() == 2) return reply(res, 200, g->toJSON());
    if (segs.size() == 3 && segs[2] == "delay") return delayGroup(segs[1], query, lock, res);
  }
  if (first == "proxies") {
    if (segs.size() == 1) {
      if (m != "GET") return methodNotAllowed();
      json all = json::object();
      for (const auto& e : entries_) all[e.name] = e.toJSON();
      return reply(res, 200, json{{"proxies", all}});
    }
    Entry* e = find(segs[1]);
    if (segs.size() == 2) {
      if (!e) return message(res, 404, "Resource not found");
      if (m == "GET") return reply(res, 200, e->toJSON());
      if (m != "PUT") return methodNotAllowed();
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        return message(res, 400, "Body invalid");
      }
      if (!e->group || !e->selectable()) return message(res, 400, "Must be a Selector");
      std::string name = body["name"].get<std::string>();
      if (std::find(e->all.begin(), e->all.end(), name) == e->all.end()) {
        return message(res, 400, "Selector update error: proxy not exist");
      }
      e->now = name;
      logLine("info", "group " + e->name + " now uses " + name);
      if (s_.storeSelected) saveSelections();
      res.status = 204;
      return;
    }
    if (segs.size() == 3 && segs[2] == "delay") {
      if (!e) return message(res, 404, "Resource not found");
      if (m != "GET") return methodNotAllowed();
      return delayOne(segs[1], query, lock, res);
    }
  }
  notFound(res);
}

void Core::stream(httplib::Response& res, std::function<std::string()> next) {
  res.status = 200;
  int interval = knobs_.streamIntervalMs;
  res.set_chunked_content_provider("application/json", [this, interval, next](size_t, httplib::DataSink& sink) {
    if (!pause(interval)) return false;
    std::string line = next();
    // A client that went away fails the write: the stream ends and its
    // worker is free again.
    return sink.is_writable() && sink.write(line.data(), line.size());
  });
}

// The parameters both delay tests take; false (400 sent) when `timeout` is
// not a 16-bit integer or `expected` is not a list of status ranges.
bool delayParams(const std::string& query, long& timeout, std::string& url, StatusRanges& expected,
                 httplib::Response& res) {
  auto params = tarvelnost::url::parseQuery(query);
  auto t = parseDecimal(queryValue(params, "timeout"));
  auto ranges = parseRanges(queryValue(params, "expected"));
  if (!t || *t < -32768 || *t > 32767 || !ranges) {
    message(res, 400, "Body invalid");
    return false;
  }
  timeout = *t;
  url = queryValue(params, "url");
  expected = *ranges;
  return true;
}

void replyProbe(httplib::Response& res, const Probe& p) {
  if (p.status == 200) return reply(res, 200, json{{"delay", p.delay}});
  if (p.status == 504) return message(res, 504, "Timeout");
  message(res, 503, "An error occurred in the delay test");
}

Probe Core::measure(const std::string& name, const std::string& leaf, long timeout, const std::string& url,
                    const StatusRanges& expected) {
  if (timeout <= 0) return {504, 0};
  if (knobs_.simulated) {
    // Simulated delays really pass, so that tests run side by side show it.
    auto listed = [&](const std::set<std::string>& names) { return names.count(name) || names.count(leaf); };
    if (listed(knobs_.errorNodes)) {
      pause(knobs_.sleepMs.value_or(0));
      return {503, 0};
    }
    int delay = simulatedDelay(leaf);
    if (listed(knobs_.failNodes) || delay > timeout) {
      pause(knobs_.sleepMs.value_or(static_cast<int>(timeout)));
      return {504, 0};
    }
    pause(knobs_.sleepMs.value_or(delay));
    return {200, std::max(delay, 1)};
  }
  static const std::set<std::string> kNoPath = {"REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  if (kNoPath.count(leaf)) return {503, 0};
  // Every node goes out directly here: a HEAD to the test address.
  size_t scheme = url.find("://");
  size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  std::string origin = url.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  httplib::Client cli(origin);
  if (!cli.is_valid()) return {503, 0};
  time_t secs = timeout / 1000, usecs = (timeout % 1000) * 1000;
  cli.set_connection_timeout(secs, usecs);
  cli.set_read_timeout(secs, usecs);
  cli.set_write_timeout(secs, usecs);
  auto start = std::chrono::steady_clock::now();
  auto result = cli.Head(path);
  long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (elapsed >= timeout) return {504, 0};
  if (!result) return {503, 0};
  bool accepted = expected.empty();
  for (const auto& [lo, hi] : expected) accepted = accepted || (result->status >= lo && result->status <= hi);
  if (!accepted) return {503, 0};
  return {200, static_cast<int>(std::max(elapsed, 1L))};
}

void Core::delayOne(const std::string& name, const std::string& query, std::unique_lock<std::mutex>& lock,
                    httplib::Response& res) {
  long timeout = 0;
  std::string url;
  StatusRanges expected;
  if (!delayParams(query, timeout, url, expected, res)) return;
  std::string leaf = leafOf(name);
  lock.unlock();
  Probe p = measure(name, leaf, timeout, url, expected);
  lock.lock();
  if (Entry* e = find(name)) record(*e, url, p.status == 200 ? p.delay : 0);
  replyProbe(res, p);
}

// Tests every member of a group at once; the answer lists the members that
// answered. A URLTest or Fallback group then takes its automatic choice
// again (the fastest, the first that answered).
void Core::delayGroup(const std::string& name, const std::string& query, std::unique_lock<std::mutex>& lock,
                      httplib::Response& res) {
  long timeout = 0;
  std::string url;
  StatusRanges expected;
  if (!delayParams(query, timeout, url, expected, res)) return;
  std::vector<std::string> members = find(name)->all;
  std::vector<std::string> leaves;
  for (const auto& m : members) leaves.push_back(leafOf(m));
  lock.unlock();
  std::vector<Probe> probes(members.size());
  {
    std::vector<std::jthread> tests;
    for (size_t i = 0; i < members.size(); ++i) {
      tests.emplace_back([&, i] { probes[i] = measure(members[i], leaves[i], timeout, url, expected); });
    }
  }
  lock.lock();
  json delays = json::object();
  std::optional<size_t> fastest, firstAlive;
  for (size_t i = 0; i < members.size(); ++i) {
    bool ok = probes[i].status == 200;
    if (Entry* e = find(members[i])) record(*e, url, ok ? probes[i].delay : 0);
    if (!ok) continue;
    delays[members[i]] = probes[i].delay;
    if (!firstAlive) firstAlive = i;
    if (!fastest || probes[i].delay < probes[*fastest].delay) fastest = i;
  }
  Entry* g = find(name);
  if (g && g->type == "URLTest" && fastest) g->now = members[*fastest];
  if (g && g->type == "Fallback" && firstAlive) g->now = members[*firstAlive];
  if (delays.empty()) return message(res, 504, "get delay: all proxies timeout");
  reply(res, 200, delays);
}

// Whether the core may read a profile at `path`: inside its home directory
// or one of the colon-separated SAFE_PATHS.
bool isSafePath(const std::string& home, const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> roots{home};
  const char* safe = std::getenv("SAFE_PATHS");
  for (const auto& p : splitList(safe ? safe : "", ':')) roots.push_back(p);
  fs::path target = fs::path(path).lexically_normal();
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path base = fs::absolute(root, ec).lexically_normal();
    if (ec) continue;
    fs::path rel = target.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

void Core::reload(const std::string& body, std::unique_lock<std::mutex>& lock, httplib::Response& res) {
  json req = json::parse(body, nullptr, false);
  if (!req.is_object() || (req.contains("path") && !req["path"].is_string()) ||
      (req.contains("payload") && !req["payload"].is_string())) {
    return message(res, 400, "Body invalid");
  }
  std::string path = req.value("path", ""), payload = req.value("payload", "");
  std::string text, where;
  if (!payload.empty()) {
    text = payload;
    where = "the payload";
  } else {
    if (path.empty()) path = s_.profilePath;
    if (path.empty() || path[0] != '/') return message(res, 400, "path is not a absolute path");
    if (!isSafePath(s_.home, path)) {
      return message(res, 400, "path is not subpath of home directory or SAFE_PATHS: " + path);
    }
    std::string error;
    if (!readWhole(path, text, error)) return message(res, 400, "open " + path + ": " + toLower(error));
    where = path;
  }
  Settings next = base_;
  std::vector<Entry> entries;
  if (auto error = parseProfile(text, where, next, entries)) return message(res, 400, *error);
  // The controller keeps its address and secret: it is the one answering.
  next.controller = s_.controller;
  next.secret = s_.secret;
  long oldPort = s_.mixedPort;
  s_ = std::move(next);
  install(std::move(entries));
  reportTun();
  logLine("info", "Configuration reloaded from " + where);
  long port = s_.mixedPort;
  // The proxy's thread asks routeFor, which takes the lock: let it go first.
  lock.unlock();
  if (proxy_ && port != oldPort) {
    std::string error;
    if (proxy_->listen(static_cast<int>(port), error)) {
      if (port > 0) logLine("info", "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(port));
    } else {
      logLine("error", "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" + std::to_string(port) + ": " +
                           error);
    }
  }
  lock.lock();
  res.status = 204;
}

standin::Route Core::routeFor(const std::string& host, uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  standin::Route r;
  std::string target = "DIRECT";
  if (mode_ == "global") {
    target = "GLOBAL";
  } else if (mode_ == "rule") {
    for (const auto& rule : s_.rules) {
      if (!ruleMatches(rule, host, port)) continue;
      r.rule = rule.type;
      r.payload = rule.payload;
      target = find(rule.target) ? rule.target : "DIRECT";
      break;
    }
  }
  std::vector<std::string> path = pathOf(target);
  r.chains.assign(path.rbegin(), path.rend());
  r.reject = path.back() == "REJECT" || path.back() == "REJECT-DROP";
  return r;
}

// ---- listeners ---------------------------------------------------------------

// Splits "host:port"; an empty host means loopback (this stand-in never
// listens beyond the machine).
bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  auto parts = tarvelnost::url::splitAuthority(addr);
  if (!parts || addr.find(':') == std::string::npos) return false;
  host = std::string(parts->host);
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  auto p = parseDecimal(std::string(parts->port));
  if (!p || *p < 0 || *p > 65535) return false;
  port = static_cast<int>(*p);
  return true;
}

// ---- start-up ----------------------------------------------------------------

struct Flags {
  std::string home, file, controller, secret;
};

bool parseFlags(int argc, char** argv, Flags& f, std::string& error) {
  std::map<std::string, std::string*> known = {
      {"d", &f.home}, {"f", &f.file}, {"ext-ctl", &f.controller}, {"secret", &f.secret}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') {
      error = "unexpected argument " + arg;
      return false;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "v" || name == "h" || name == "help") {
      std::printf("%s\n", kVersion);
      std::exit(0);
    }
    auto it = known.find(name);
    if (it == known.end()) {
      error = "flag provided but not defined: -" + name;
      return false;
    }
    if (!value) {
      if (i + 1 >= argc) {
        error = "flag needs an argument: -" + name;
        return false;
      }
      value = argv[++i];
    }
    *it->second = *value;
  }
  return true;
}

int run(int argc, char** argv) {
  // SIGTERM and SIGINT are taken by sigwait below, also when they arrive
  // while the profile is still being read; every thread started later
  // inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  logLine("info", "tarvelnost development stand-in core: NOT a proxy core (it forwards directly), for development and tests only");

  Flags flags;
  std::string error;
  if (!parseFlags(argc, argv, flags, error)) {
    logLine("fatal", error);
    return 2;
  }
  Settings base;
  base.home = flags.home.empty() ? "." : flags.home;
  ::mkdir(base.home.c_str(), 0755);
  std::error_code ec;
  if (auto abs = std::filesystem::absolute(base.home, ec); !ec) base.home = abs.lexically_normal().string();
  base.profilePath = flags.file.empty() ? base.home + "/config.yaml" : flags.file;
  if (auto abs = std::filesystem::absolute(base.profilePath, ec); !ec) base.profilePath = abs.string();
  base.controller = flags.controller;
  base.secret = flags.secret;

  std::string text;
  if (!readWhole(base.profilePath, text, error)) {
    logLine("fatal", "Parse config error: cannot read " + base.profilePath + ": " + error);
    return 1;
  }
  Settings s = base;
  std::vector<Entry> entries;
  if (auto failure = parseProfile(text, base.profilePath, s, entries)) {
    logLine("fatal", "Parse config error: " + *failure);
    return 1;
  }
  logLine("info", "Start initial configuration in progress");
  for (const char* name : {"GEOIP.metadb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"}) {
    struct stat st;
    bool present = ::stat((s.home + "/" + name).c_str(), &st) == 0;
    logLine(present ? "info" : "warning", std::string(name) + (present ? " present" : " missing") + " in " + s.home);
  }

  ::signal(SIGPIPE, SIG_IGN);

  Knobs knobs = readKnobs();
  bool noController = knobs.noController;
  Core core(base, s, std::move(entries), std::move(knobs));

  // The mixed port comes up before the controller, so that a client that
  // sees the controller answer can count on the port. A port another
  // program holds is only logged: the core keeps running without it.
  standin::MixedProxy mixed([&core](const std::string& host, uint16_t port) { return core.routeFor(host, port); },
                            [](const char* level, const std::string& msg) { logLine(level, msg); });
  core.attach(&mixed);
  if (s.mixedPort > 0) {
    if (mixed.listen(static_cast<int>(s.mixedPort), error)) {
      logLine("info", "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(s.mixedPort));
    } else {
      logLine("error", "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
                           std::to_string(s.mixedPort) + ": " + error);
    }
  }

  httplib::Server server;
  std::thread serverThread;
  if (noController) {
    logLine("warning", "STANDIN_NO_CONTROLLER set: the controller is not served");
  } else if (s.controller.empty()) {
    logLine("warning", "no external-controller: the controller is not served");
  } else {
    std::string host;
    int port = 0;
    if (!splitHostPort(s.controller, host, port)) {
      logLine("fatal", "External controller listen error: bad address " + s.controller);
      return 1;
    }
    // Every method goes to one handler that routes on the raw target, so
    // that a name is percent-decoded exactly once ("a%2Fb" stays one name).
    auto handler = [&core](const httplib::Request& req, httplib::Response& res) { core.handle(req, res); };
    // Delay tests wait; enough workers that hundreds run side by side.
    server.new_task_queue = [] { return new httplib::ThreadPool(256); };
    server.Get(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Post(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    // Port 0 takes any free port; the log line below names the one bound,
    // as a listener's own address is reported.
    bool bound = port == 0 ? (port = server.bind_to_any_port(host)) > 0 : server.bind_to_port(host, port);
    if (!bound) {
      logLine("fatal", "External controller listen error: listen tcp " + s.controller + ": bind failed");
      mixed.stop();
      return 1;
    }
    serverThread = std::thread([&server] { server.listen_after_bind(); });
    // stop() only ends a server whose loop has begun: wait for it, so that
    // an early SIGTERM cannot leave the loop running forever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    logLine("info", "RESTful API listening at: " + host + ":" + std::to_string(port));
    if (!s.externalUI.empty()) logLine("info", "serving the web console from " + s.externalUI);
  }

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  logLine("info", std::string("received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", exiting");
  core.shutdown();
  if (serverThread.joinable()) {
    server.stop();
    serverThread.join();
  }
  mixed.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
