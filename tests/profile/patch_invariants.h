// What every runtime profile the patch writes must hold, checked on a
// reading of the written text: no key the patch removes, the program's
// value in every key it owns, DNS listening on loopback only, and provider
// files inside the core's home and off the program's files. The reading
// may be the core decoder's typed JSON (yaml_check.h) or our own untyped
// one (yamlToJSON); the checks accept both. Shared by the tests and the
// profile fuzz target.
#ifndef TARVELNOST_TESTS_PROFILE_PATCH_INVARIANTS_H_
#define TARVELNOST_TESTS_PROFILE_PATCH_INVARIANTS_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "profile/runtime_profile.h"
#include "util/fs.h"

namespace tarvelnost::testing {

// Top-level keys no runtime profile may hold.
inline constexpr std::string_view kRemovedKeys[] = {
    "geox-url",          "external-controller-tls", "external-controller-unix",
    "external-controller-pipe", "external-doh-server", "external-ui-url",
    "external-ui-name",  "listeners",               "tunnels",
    "redir-port",        "tproxy-port",             "iptables",
    "ebpf",              "ss-config",               "vmess-config",
    "tuic-server",
};

inline const nlohmann::json& tunSection() {
  static const nlohmann::json section = nlohmann::json::parse(R"({
    "enable": true, "stack": "system", "auto-route": true, "auto-detect-interface": true,
    "strict-route": false, "dns-hijack": ["any:53"]})");
  return section;
}

// A numeric loopback address or "localhost", port or not ("[::1]:53").
inline bool loopbackListenAddress(std::string_view listen) {
  std::string host(listen);
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// An integer in either reading: 7890 or {"!!int": "7890"}.
inline bool isInteger(const nlohmann::json& v, int64_t want) {
  if (v.is_number_integer()) return v.get<int64_t>() == want;
  return v.is_object() && v.size() == 1 && v.contains("!!int") && v["!!int"] == std::to_string(want);
}

// The broken invariants of `profile` (the top level of a written runtime
// profile), one line each; empty when all hold.
inline std::vector<std::string> patchViolations(const nlohmann::json& profile,
                                                const RuntimeSettings& settings, bool tunOn) {
  using nlohmann::json;
  std::vector<std::string> out;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) out.push_back(what);
  };
  if (!profile.is_object()) return {"the top level is not a mapping"};
  for (std::string_view key : kRemovedKeys) {
    expect(!profile.contains(key), "removed key " + std::string(key) + " is there");
  }
  auto value = [&](const char* key) { return profile.contains(key) ? profile[key] : json(); };
  expect(isInteger(value("mixed-port"), settings.mixedPort), "mixed-port: " + value("mixed-port").dump());
  expect(value("allow-lan") == false, "allow-lan: " + value("allow-lan").dump());
  expect(value("mode") == "rule", "mode: " + value("mode").dump());
  expect(value("external-controller") == settings.controller,
         "external-controller: " + value("external-controller").dump());
  json cors = {{"allow-origins", json::array({"http://" + settings.controller})},
               {"allow-private-network", false}};
  expect(value("external-controller-cors") == cors,
         "external-controller-cors: " + value("external-controller-cors").dump());
  expect(value("external-ui") == pathAbs(settings.uiDir), "external-ui: " + value("external-ui").dump());
  expect(value("geo-auto-update") == false, "geo-auto-update: " + value("geo-auto-update").dump());
  if (settings.secret.empty()) {
    expect(!profile.contains("secret"), "secret is there");
  } else {
    expect(value("secret") == settings.secret, "secret: " + value("secret").dump());
  }
  json profileSection = value("profile");
  expect(profileSection.is_object() && profileSection.contains("store-selected") &&
             profileSection["store-selected"] == true,
         "profile: " + profileSection.dump());

  if (tunOn) {
    expect(value("tun") == tunSection(), "tun: " + value("tun").dump());
  } else {
    expect(!profile.contains("tun"), "tun is there");
  }
  json dns = value("dns");
  if (tunOn) {
    expect(dns.is_object() && dns.contains("enable") && dns["enable"] == true &&
               dns.contains("listen") && dns["listen"] == "127.0.0.1:1053",
           "dns: " + dns.dump());
  } else if (dns.is_object() && dns.contains("listen") && dns["listen"].is_string()) {
    expect(loopbackListenAddress(dns["listen"].get<std::string>()), "dns.listen: " + dns["listen"].dump());
  }
  json ntp = value("ntp");
  if (ntp.is_object() && ntp.contains("write-to-system")) {
    expect(ntp["write-to-system"] == false, "ntp.write-to-system: " + ntp["write-to-system"].dump());
  }

  std::string home = pathAbs(settings.home);
  for (const char* section : {"rule-providers", "proxy-providers"}) {
    json providers = value(section);
    if (!providers.is_object()) continue;
    for (auto& [name, provider] : providers.items()) {
      if (!provider.is_object() || !provider.contains("path")) continue;
      std::string where = std::string(section) + "." + name + ".path";
      expect(provider.value("type", json()) != "http", where + " kept on an http provider");
      if (!provider["path"].is_string()) continue;
      std::string path = provider["path"].get<std::string>();
      std::string file = !path.empty() && path[0] == '/' ? pathClean(path) : pathJoin(home, path);
      expect(file.rfind(home + "/", 0) == 0, where + " outside the home: " + path);
      for (const std::string& own : settings.ownFiles) {
        if (own.empty()) continue;
        std::string mine = pathAbs(own);
        expect(file != mine && file.rfind(mine + "/", 0) != 0, where + " on " + mine);
      }
    }
  }
  return out;
}

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_PROFILE_PATCH_INVARIANTS_H_
