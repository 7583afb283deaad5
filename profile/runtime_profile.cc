#include "profile/runtime_profile.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "build_settings.h"
#include "profile/yaml_tree.h"
#include "provider/discovery.h"
#include "provider/json_request.h"
#include "util/fs.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

constexpr char kParseFailed[] = "解析订阅配置失败";

// DNS listener of the TUN profile. Loopback only: the core's DNS server has
// no LAN check of its own, and the TUN's DNS hijack answers inside the core
// without this listener.
constexpr char kDNSListen[] = "127.0.0.1:1053";

// A value that "holds no entry": absent, null, an empty list, or a text
// made only of separators.
bool holdsNoEntry(const yamlNode* value) {
  if (!value) return true;
  nlohmann::json json = yamlToJSON(*value);
  return readStringList(json).empty();
}

// Absent, not a text, or blank.
// Block style written from flow style grows the text by about a fifth.
size_t expectedSize(std::string_view input) { return input.size() + input.size() / 4 + 4096; }

bool missingText(const yamlNode* value) {
  return !isText(value) || trimSpace(value->text()).empty();
}

// The document's top-level mapping: an empty document is an empty mapping.
Result<yamlNode*> topLevel(yamlDocument& doc) {
  yamlNode* root = doc.root;
  if (!root || (root->isScalar() && scalarType(*root) == YamlType::null)) {
    doc.root = doc.mapping();
    return doc.root;
  }
  if (!root->isMapping()) {
    const char* what = root->isSequence() ? "sequence" : "scalar";
    return Error::make("line " + std::to_string(root->line()) + ": the top level is a " + what +
                       ", not a mapping");
  }
  return root;
}

// Top-level keys of a subscription that would open a listener the
// subscriber did not ask for (each has its own address and ignores
// allow-lan), hand the controller to another transport, fetch files into
// the console directory or change the host's firewall.
constexpr std::string_view kDroppedKeys[] = {
    "external-controller-tls",  // a network-reachable controller
    "external-controller-unix",
    "external-controller-pipe",
    "external-doh-server",      // DNS-over-HTTPS served on the controller
    "external-ui-url",          // a console downloaded over the carried one
    "external-ui-name",
    "listeners",                // inbound listeners, each with its own address
    "tunnels",                  // port forwards, each with its own address
    "redir-port",               // transparent proxy ports
    "tproxy-port",
    "iptables",                 // rewrites the host's firewall
    "ebpf",                     // redirects the host's interfaces
    "ss-config",                // inbound servers on every address
    "vmess-config",
    "tuic-server",
};

// Only a numeric loopback address or "localhost" is loopback: any other
// name, "127.attacker.example" too, is resolved by the core when it
// listens and may name any address.
bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// A `listen` address with a non-loopback host ("0.0.0.0:53", ":53",
// "[::]:53", "192.168.1.2:53") gets 127.0.0.1 in its place, port kept;
// returns nullopt when it is loopback already. Text that is not an address
// the core could listen on becomes 127.0.0.1 as well.
std::optional<std::string> loopbackListen(std::string_view listen) {
  std::string_view host = listen, port;
  if (startsWith(listen, "[")) {
    size_t close = listen.find(']');
    if (close == std::string_view::npos) return "127.0.0.1";
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 1);
    if (!port.empty() && port[0] != ':') port = {};
  } else if (size_t colon = listen.rfind(':'); colon != std::string_view::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon);
  }
  if (loopbackHost(toLower(host))) return std::nullopt;
  return "127.0.0.1" + std::string(port);
}

// With TUN off the subscription's `dns` section is kept, but its DNS
// server must not answer the network: a non-loopback listener is moved to
// loopback (judged on the text the core reads, a !!binary one decoded).
// The section is copied first because an alias may share it.
Error keepDNSOnLoopback(yamlDocument& doc, yamlNode* root) {
  yamlNode* dns = root->get("dns");
  if (!dns || !dns->isMapping()) return {};
  const yamlNode* listen = dns->get("listen");
  if (!listen || !listen->isScalar()) return {};
  auto text = scalarText(*listen);
  if (!text) return Error::wrap("dns.listen", text.error());
  auto moved = loopbackListen(*text);
  if (!moved) return {};
  yamlNode* copy = doc.clone(dns);
  doc.set(copy, "listen", doc.string(*moved));
  doc.set(root, "dns", copy);
  return {};
}

// `ntp.write-to-system` sets the host's clock from a server of the
// subscription's choosing: forced off, the rest of the section kept.
void keepClockAlone(yamlDocument& doc, yamlNode* root) {
  yamlNode* ntp = root->get("ntp");
  if (!ntp || !ntp->isMapping() || !ntp->get("write-to-system")) return;
  yamlNode* copy = doc.clone(ntp);
  doc.set(copy, "write-to-system", doc.plain("false"));
  doc.set(root, "ntp", copy);
}

// The core writes an http provider's download to the provider's `path` and
// reads a file provider's `path`, both resolved against its home
// directory: a subscription could overwrite the web console or the record,
// or read any file. An http provider loses its `path` (the core then keeps
// its own file under its home, named by a hash of the address); any other
// provider's `path` must lie inside the home and off the program's own
// files, or the subscription is refused.
constexpr std::string_view kProviderSections[] = {"rule-providers", "proxy-providers"};

// Where the core opens `path`: absolute as it stands, else joined to its
// home; cleaned, as the kernel resolves "..".
std::string providerFile(std::string_view path, const std::string& home) {
  return startsWith(path, "/") ? pathClean(path) : pathJoin(home, path);
}

bool within(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && startsWith(path, dir) && path[dir.size()] == '/';
}

Error checkProviderPath(const yamlNode* value, const RuntimeSettings& settings) {
  if (!isText(value)) return Error::make("path 不是文本");
  auto path = scalarText(*value);
  if (!path) return Error::wrap("path", path.error());
  std::string home = pathAbs(settings.home);
  std::string file = providerFile(*path, home);
  if (!within(file, home)) {
    return Error::make("path " + quote(*path) + " 不在核心目录 " + home + " 之内");
  }
  for (const std::string& own : settings.ownFiles) {
    if (own.empty()) continue;
    std::string mine = pathAbs(own);
    if (file == mine || within(file, mine)) {
      return Error::make("path " + quote(*path) + " 指向本程序自己的文件 " + mine);
    }
  }
  return {};
}

Error confineProviderFiles(yamlDocument& doc, yamlNode* root, const RuntimeSettings& settings) {
  for (std::string_view section : kProviderSections) {
    yamlNode* providers = root->get(section);
    if (!providers || !providers->isMapping()) continue;
    yamlNode* copy = nullptr;  // made on the first change: an alias may share the section
    for (uint32_t i = 0; i < providers->size(); ++i) {
      yamlNode* provider = providers->value(i);
      if (!provider->isMapping()) continue;
      const yamlNode* path = provider->get("path");
      if (!path) continue;
      std::string name = std::string(section) + " " + quote(providers->key(i)->text());
      const yamlNode* type = provider->get("type");
      bool http = false;
      if (isText(type)) {
        auto text = scalarText(*type);
        if (!text) return Error::wrap(name + ": type", text.error());
        http = *text == "http";
      }
      if (!http) {
        if (Error err = checkProviderPath(path, settings)) return Error::wrap(name, err);
        continue;
      }
      if (!copy) copy = doc.clone(providers);
      yamlNode* changed = doc.clone(provider);
      doc.remove(changed, "path");
      *copy->value(i) = *changed;
    }
    if (copy) doc.set(root, section, copy);
  }
  return {};
}

}  // namespace

DoHResolvers DoHResolvers::fromBuild() {
  return DoHResolvers{build::kDoHResolvers[0], build::kDoHResolvers[1]};
}

Error applyTunConfig(yamlDocument& doc, yamlNode* root, bool tunOn, const DoHResolvers& doh) {
  if (!tunOn) {
    doc.remove(root, "tun");
    return keepDNSOnLoopback(doc, root);
  }
  yamlNode* tun = doc.mapping();
  doc.set(tun, "enable", doc.plain("true"));
  doc.set(tun, "stack", doc.string("system"));
  doc.set(tun, "auto-route", doc.plain("true"));
  doc.set(tun, "auto-detect-interface", doc.plain("true"));
  doc.set(tun, "strict-route", doc.plain("false"));
  doc.set(tun, "dns-hijack", doc.sequence({doc.string("any:53")}));
  doc.set(root, "tun", tun);

  // The subscription's own section is completed, not replaced; it is
  // copied first because an alias elsewhere may share it.
  yamlNode* current = root->get("dns");
  yamlNode* dns = current && current->isMapping() ? doc.clone(current) : doc.mapping();
  doc.set(dns, "enable", doc.plain("true"));
  doc.set(dns, "listen", doc.string(kDNSListen));
  if (missingText(dns->get("enhanced-mode"))) doc.set(dns, "enhanced-mode", doc.string("fake-ip"));
  if (missingText(dns->get("fake-ip-range"))) {
    doc.set(dns, "fake-ip-range", doc.string("198.18.0.1/16"));
  }
  if (holdsNoEntry(dns->get("default-nameserver"))) {
    doc.set(dns, "default-nameserver",
            doc.sequence({doc.string("223.5.5.5"), doc.string("119.29.29.29"), doc.string("8.8.8.8")}));
  }
  if (holdsNoEntry(dns->get("nameserver"))) {
    doc.set(dns, "nameserver",
            doc.sequence({doc.string(doh.first), doc.string(doh.second), doc.string("8.8.8.8")}));
  }
  doc.set(root, "dns", dns);
  return {};
}

RuntimeSettings RuntimeSettings::from(const config& cfg, const paths& p) {
  return RuntimeSettings{cfg.MixedPort, cfg.Controller, cfg.Secret, p.ui, p.home,
                         {p.configFile, p.profileEnc, p.runtimeProfile, p.log, p.ui, p.bin, p.data}};
}

Result<std::string> patchProfileForRuntime(const RuntimeSettings& settings, std::string_view yaml,
                                           bool tunOn) {
  return patchProfileForRuntime(settings, yaml, tunOn, DoHResolvers::fromBuild());
}

namespace {

// Replaces proxy server hosts by the rewrite table in the tree; true when
// one changed. Copies, not edits: the list or a proxy may be shared by an
// alias.
bool rewriteHostsInTree(yamlDocument& doc, yamlNode* root,
                        const std::map<std::string, std::string>& table) {
  if (table.empty() || !root || !root->isMapping()) return false;
  yamlNode* proxies = root->get("proxies");
  if (!proxies || !proxies->isSequence()) return false;
  yamlNode* rewritten = nullptr;
  for (uint32_t i = 0; i < proxies->size(); ++i) {
    yamlNode* proxy = proxies->item(i);
    if (!proxy->isMapping()) continue;
    const yamlNode* server = proxy->get("server");
    std::string host = server && server->isScalar() ? normalizeNodeHost(server->text()) : "";
    if (host.empty()) continue;
    auto it = table.find(host);
    if (it == table.end() || it->second.empty() || it->second == host) continue;
    if (!rewritten) rewritten = doc.clone(proxies);
    yamlNode* copy = doc.clone(proxy);
    doc.set(copy, "server", doc.string(it->second));
    doc.setItem(rewritten, i, copy);
  }
  if (!rewritten) return false;
  doc.set(root, "proxies", rewritten);
  return true;
}

Error patchDocument(yamlDocument& doc, const RuntimeSettings& settings, bool tunOn,
                    const DoHResolvers& doh) {
  auto top = topLevel(doc);
  if (!top) return Error::wrap(kParseFailed, top.error());
  yamlNode* root = *top;
  doc.set(root, "mixed-port", doc.plain(std::to_string(settings.mixedPort)));
  doc.set(root, "allow-lan", doc.plain("false"));
  doc.set(root, "mode", doc.string("rule"));
  doc.set(root, "external-controller", doc.string(settings.controller));
  // Only the console's own origin may call the controller from a browser:
  // the core's default allows every origin, and without a secret any web
  // page could switch nodes or replace the configuration. An empty list
  // would again allow all, so the list always holds the controller.
  yamlNode* cors = doc.mapping();
  doc.set(cors, "allow-origins", doc.sequence({doc.string("http://" + settings.controller)}));
  doc.set(cors, "allow-private-network", doc.plain("false"));
  doc.set(root, "external-controller-cors", cors);
  // Absolute: the core resolves a relative path against its own home,
  // which is this relative directory already.
  doc.set(root, "external-ui", doc.string(pathAbs(settings.uiDir)));
  doc.remove(root, "geox-url");
  for (std::string_view key : kDroppedKeys) doc.remove(root, key);
  keepClockAlone(doc, root);
  doc.set(root, "geo-auto-update", doc.plain("false"));
  if (!settings.secret.empty()) {
    doc.set(root, "secret", doc.string(settings.secret));
  } else {
    doc.remove(root, "secret");
  }
  yamlNode* current = root->get("profile");
  yamlNode* profile = current && current->isMapping() ? doc.clone(current) : doc.mapping();
  doc.set(profile, "store-selected", doc.plain("true"));
  doc.set(root, "profile", profile);

  if (Error err = applyTunConfig(doc, root, tunOn, doh)) return Error::wrap(kParseFailed, err);
  if (Error err = confineProviderFiles(doc, root, settings)) return Error::wrap(kParseFailed, err);
  return {};
}

}  // namespace

Result<std::unique_ptr<yamlDocument>> patchDocumentForRuntime(
    const RuntimeSettings& settings, std::string_view yaml, bool tunOn,
    const std::map<std::string, std::string>& rewrites, const DoHResolvers& doh) {
  auto parsed = yamlDocument::parse(yaml);
  if (!parsed) return Error::wrap(kParseFailed, parsed.error());
  // Hosts first, on the document as it came: the patch then sees the
  // rewritten list, as it would reading the rewritten text.
  rewriteHostsInTree(**parsed, (*parsed)->root, rewrites);
  TRY(patchDocument(**parsed, settings, tunOn, doh));
  return std::move(*parsed);
}

Result<std::unique_ptr<yamlDocument>> patchDocumentForRuntime(
    const RuntimeSettings& settings, std::string_view yaml, bool tunOn,
    const std::map<std::string, std::string>& rewrites) {
  return patchDocumentForRuntime(settings, yaml, tunOn, rewrites, DoHResolvers::fromBuild());
}

Result<std::string> patchProfileForRuntime(const RuntimeSettings& settings, std::string_view yaml,
                                           bool tunOn, const DoHResolvers& doh) {
  auto doc = patchDocumentForRuntime(settings, yaml, tunOn, {}, doh);
  if (!doc) return doc.error();
  return writeYAML((*doc)->root, expectedSize(yaml));
}

std::string rewriteNodeHosts(const std::map<std::string, std::string>& table,
                             std::string_view yaml) {
  if (table.empty()) return std::string(yaml);
  auto parsed = yamlDocument::parse(yaml);
  if (!parsed) return std::string(yaml);
  yamlDocument& doc = **parsed;
  if (!rewriteHostsInTree(doc, doc.root, table)) return std::string(yaml);
  return writeYAML(doc.root, expectedSize(yaml));
}

}  // namespace tarvelnost
