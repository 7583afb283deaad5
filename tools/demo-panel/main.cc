// demo-panel: a small stand-in for the provider's panel, for tests and the
// README demo. It speaks the four panel endpoints with the panel's reply
// shapes, serves a Clash-format subscription and the remote configuration
// document, over HTTP or HTTPS on a certificate it makes itself.
//
// Usage: demo-panel [flags]
//   --host ADDR          address to listen on (default 127.0.0.1)
//   --port N             port; 0 (the default) picks a free one. The first
//                        line on standard output is always
//                        "listening on ADDR:PORT" (then "base URL")
//   --tls                HTTPS on a self-signed certificate made at start
//   --cert-out FILE      also write that certificate (PEM) to FILE
//   --account EMAIL:PASSWORD
//                        an account that may log in (repeatable; default
//                        demo@example.com:demo-password)
//   --public-url URL     base address used in subscribe_url and in the
//                        remote configuration (default: the listening one)
//   --config-urls LIST   candidate API addresses the remote configuration
//                        lists, comma-separated (default: the public URL)
//   --config-key HEX     AES-128 key (and IV) of the enciphered form,
//                        32 hex digits (default 000102...0e0f)
//   --rewrite FROM=TO    a node-host rewrite in the remote configuration
//                        (repeatable)
//   --subscription FILE  serve this YAML instead of the built-in profile
//   --bad MODE           answer the JSON endpoints badly: html, array,
//                        empty, null, fail, http500, redirect-loop, hang
//
// Endpoints:
//   GET  /api/v1/guest/comm/config      public configuration (health check)
//   POST /api/v1/passport/auth/login    {"email","password"} (JSON or form)
//   GET  /api/v1/user/getSubscribe      Authorization: the auth_data value
//   GET  /api/v1/client/subscribe       ?token=&flag= (also /s/<token>)
//   GET  /remote/config.json            remote configuration, plain JSON
//   GET  /remote/config.b64             the same, base64
//   GET  /remote/config.enc             the same, AES-128-CBC + base64
//
// The subscription is served as Clash YAML when the flag (or, without a
// flag, the User-Agent) contains "flclash", "meta" or "clash"; otherwise
// as a base64 list of share links. Unknown tokens get 403.
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

// Flags as parseArgs leaves them, with the default account added when none was given. Panel copies
// them, and setBase later fills publicURL and configURLs when they are still empty.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  bool tls = false;
  std::string certOut;
  // Email and password pairs in the order given; Panel keys them by lower-cased email.
  std::vector<std::pair<std::string, std::string>> accounts;
  std::string publicURL;
  std::vector<std::string> configURLs;
  std::string configKeyHex = "000102030405060708090a0b0c0d0e0f";
  // FROM and TO pairs written into the remote document's node_host_rewrite object; a repeated FROM
  // keeps its last TO.
  std::vector<std::pair<std::string, std::string>> rewrites;
  std::string subscriptionFile;
  // Empty means normal replies; misbehave reads this on each JSON endpoint call.
  std::string bad;
};

// Traffic figures of every demo account (bytes) and the plan's name.
constexpr long long kUpload = 1288490188LL;        // 1.2 GiB
constexpr long long kDownload = 5583457484LL;      // 5.2 GiB
constexpr long long kTotal = 107374182400LL;       // 100 GiB
constexpr char kPlanName[] = "标准套餐 100G";

// Served unchanged as the Clash YAML unless --subscription names a file; the node names here are
// also the proxy-group members.
const char kDemoProfile[] = R"(mixed-port: 7890
allow-lan: false
mode: rule
log-level: info
proxies:
  - { name: "🇭🇰 香港 01 | SS", type: ss, server: hk01.nodes.demo.example, port: 20001, cipher: aes-256-gcm, password: "20240101", udp: true }
  - { name: "🇯🇵 日本 02 | VMess", type: vmess, server: jp02.nodes.demo.example, port: 443, uuid: 8a3b4c52-7d1e-4f0a-9b2c-3e5d6f7a8b9c, alterId: 0, cipher: auto, tls: true, servername: jp02.nodes.demo.example, network: ws, ws-opts: { path: /vmess, headers: { Host: jp02.nodes.demo.example } } }
  - { name: "🇸🇬 新加坡 03 | Trojan", type: trojan, server: sg03.nodes.demo.example, port: 443, password: "88886666", sni: sg03.nodes.demo.example, udp: true, skip-cert-verify: false }
  - { name: "🇺🇸 美国 04 | Reality", type: vless, server: us04.nodes.demo.example, port: 443, uuid: 1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9, network: tcp, tls: true, udp: true, flow: xtls-rprx-vision, servername: www.microsoft.com, reality-opts: { public-key: Zl8LQHn3bKqVxz2C9rYd1uJf6WmE4sTgAoNpRcXyB0k, short-id: 6ba85179e30d4fc2 }, client-fingerprint: chrome }
  - { name: "🇹🇼 台湾 05 | Hy2", type: hysteria2, server: tw05.nodes.demo.example, port: 8443, password: "123456", sni: tw05.nodes.demo.example, skip-cert-verify: false }
proxy-groups:
  - { name: "节点选择", type: select, proxies: ["自动选择", "🇭🇰 香港 01 | SS", "🇯🇵 日本 02 | VMess", "🇸🇬 新加坡 03 | Trojan", "🇺🇸 美国 04 | Reality", "🇹🇼 台湾 05 | Hy2", DIRECT] }
  - { name: "自动选择", type: url-test, proxies: ["🇭🇰 香港 01 | SS", "🇯🇵 日本 02 | VMess", "🇸🇬 新加坡 03 | Trojan", "🇺🇸 美国 04 | Reality", "🇹🇼 台湾 05 | Hy2"], url: "http://www.gstatic.com/generate_204", interval: 300, tolerance: 50 }
rules:
  - "DOMAIN-SUFFIX,local,DIRECT"
  - "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve"
  - "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve"
  - "DOMAIN-KEYWORD,demo-blocked,REJECT"
  - "GEOIP,CN,DIRECT"
  - "MATCH,节点选择"
)";

// Share links of the same nodes, for clients that are not Clash.
const char kDemoLinks[] =
    "ss://YWVzLTI1Ni1nY206MjAyNDAxMDE@hk01.nodes.demo.example:20001#HK01\n"
    "trojan://88886666@sg03.nodes.demo.example:443?sni=sg03.nodes.demo.example#SG03\n"
    "hysteria2://123456@tw05.nodes.demo.example:8443?sni=tw05.nodes.demo.example#TW05\n";

// Two lower-case digits per byte, high nibble first, so byte 0xab becomes "ab" and n bytes give 2n
// characters.
std::string hex(const unsigned char* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// randomHex(16) gives 32 hex digits; account tokens, uuids and auth_data values come from here.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(bytes));
  return hex(buf.data(), bytes);
}

// EVP_EncodeBlock writes standard base64 with padding and no line breaks.
std::string base64(const std::string& data) {
  // The buffer holds the full padded length plus the terminating NUL the encoder writes. For 5
  // bytes that is 4*((5+2)/3) = 8 characters plus one, and n = 8, so the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// AES-128-CBC with PKCS#7 padding, key and IV both `key`.
std::string encipher(const std::string& plaintext, const std::string& key) {
  // The context is freed by the unique_ptr on every return path.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
  // PKCS#7 padding adds 1 to 16 bytes in CBC mode, so 32 spare bytes cover it. A 40-byte
  // plaintext, for example, comes out as 48 bytes.
  std::string out(plaintext.size() + 32, '\0');
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  int len = 0, tail = 0;
  // The same 16 key bytes serve as both key and IV, which is the scheme the remote configuration's
  // enciphered form expects.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  // len counts the bytes from the update step and tail the final padded block; together they are
  // the ciphertext length.
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

// Reads the text two digits at a time; an odd last digit is ignored, so 32 digits give the 16-byte
// AES-128 key.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A fresh key pair and a self-signed certificate for 127.0.0.1/localhost,
// valid for a day.
struct SelfSigned {
  // Both handles are raw and owned by the caller; main frees them once the TLS server has been
  // built.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

SelfSigned makeCertificate() {
  SelfSigned s;
  // A fresh P-256 elliptic-curve key for each run, so nothing about the key survives a restart.
  s.key = EVP_EC_gen("P-256");
  s.cert = X509_new();
  // The value 2 selects X.509 version 3, which subjectAltName extensions need.
  X509_set_version(s.cert, 2);
  // The serial number is the current Unix time, which keeps certificates from successive runs
  // distinct.
  ASN1_INTEGER_set(X509_get_serialNumber(s.cert), static_cast<long>(std::time(nullptr)));
  // Starting validity a minute in the past lets a client whose clock runs slightly behind accept
  // the certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(s.cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(s.cert), 24 * 3600);
  X509_set_pubkey(s.cert, s.key);
  X509_NAME* name = X509_get_subject_name(s.cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("demo-panel"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(s.cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Subject and issuer are the same certificate, so the extension is built in the certificate's
  // own context.
  X509V3_set_ctx(&v3, s.cert, s.cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                            "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(s.cert, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last, after every field and extension is set, because later changes would not be
  // covered by the signature.
  X509_sign(s.cert, s.key, EVP_sha256());
  return s;
}

// Returns false when the file cannot be opened, the write fails or closing fails. Close is checked
// because buffered data is flushed there.
bool writePEM(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose runs before ok is tested, so the file is closed even when the write failed.
  return std::fclose(f) == 0 && ok;
}

// Lower-cases ASCII only. The cast to unsigned char keeps bytes of UTF-8 text out of tolower's
// undefined negative range.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Everything the panel remembers while it runs.
class Panel {
 public:
  // Accounts are keyed by lower-cased email, so login ignores case. Two emails differing only in
  // case share one entry, and the later one's password wins. A --subscription file is read whole
  // and served in place of the built-in profile.
  explicit Panel(Options options) : opt_(std::move(options)) {
    for (const auto& [email, password] : opt_.accounts) {
      Account& a = accounts_[lower(email)];
      a.email = email;
      a.password = password;
      a.subscriptionToken = randomHex(16);
      a.uuid = randomHex(16);
    }
    if (!opt_.subscriptionFile.empty()) {
      std::ifstream in(opt_.subscriptionFile, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      profile_ = ss.str();
    } else {
      profile_ = kDemoProfile;
    }
    // Expiry is thirty days after start in Unix seconds (30*24*3600 = 2592000). It is reported by
    // getSubscribe and in the subscription-userinfo header.
    expireAt_ = static_cast<long long>(std::time(nullptr)) + 30LL * 24 * 3600;
  }

  // Must run before routes serve anything, since the handlers read these fields. The second line
  // depends on the first, so with no flags configURLs becomes the one-element list holding the
  // listening base URL.
  void setBase(const std::string& base) {
    if (opt_.publicURL.empty()) opt_.publicURL = base;
    if (opt_.configURLs.empty()) opt_.configURLs.push_back(opt_.publicURL);
  }

  // The handlers capture this, so the Panel must outlive the server; main keeps it on its stack
  // until listen returns.
  void routes(httplib::Server& s) {
    // This is the one JSON endpoint needing no login, so clients can use it as a health check that
    // still honours --bad.
    s.Get("/api/v1/guest/comm/config", [this](const auto& req, auto& res) {
      if (misbehave(req, res)) return;
      envelope(res, 200, "success", "", json{{"tos_url", nullptr},
                                             {"is_email_verify", 0},
                                             {"is_invite_force", 0},
                                             {"email_whitelist_suffix", 0},
                                             {"is_recaptcha", 0},
                                             {"recaptcha_site_key", nullptr},
                                             {"app_description", "Tarvelnost 演示面板"},
                                             {"app_url", opt_.publicURL},
                                             {"logo", nullptr}});
    });
    // login and subscribeInfo call misbehave themselves; subscription does not, so --bad leaves
    // subscriptions intact.
    s.Post("/api/v1/passport/auth/login", [this](const auto& req, auto& res) { login(req, res); });
    s.Get("/api/v1/user/getSubscribe", [this](const auto& req, auto& res) { subscribeInfo(req, res); });
    s.Get("/api/v1/client/subscribe", [this](const auto& req, auto& res) {
      subscription(req.get_param_value("token"), req, res);
    });
    // Only letters and digits match as a token; matches[1] is that captured group.
    s.Get(R"(/s/([0-9A-Za-z]+))", [this](const auto& req, auto& res) {
      subscription(req.matches[1], req, res);
    });
    // The three remote endpoints skip misbehave and all build the same document from the current
    // options.
    s.Get("/remote/config.json", [this](const auto&, auto& res) {
      res.set_content(remoteDocument(), "application/json");
    });
    s.Get("/remote/config.b64", [this](const auto&, auto& res) {
      // A client reads base64 that decodes to a multiple of 16 bytes as
      // ciphertext first; a trailing line feed keeps the plain form plain.
      std::string doc = remoteDocument();
      // For example, a 32-byte document becomes 33 bytes, so its base64 can no longer decode to a
      // whole number of 16-byte blocks.
      if (doc.size() % 16 == 0) doc += '\n';
      res.set_content(base64(doc), "text/plain");
    });
    s.Get("/remote/config.enc", [this](const auto&, auto& res) {
      // The hex key becomes 16 bytes that serve as both the AES key and the IV.
      res.set_content(base64(encipher(remoteDocument(), unhex(opt_.configKeyHex))), "text/plain");
    });
  }

 private:
  struct Account {
    std::string email, password, subscriptionToken, uuid;
  };

  // Every JSON reply has the same four fields. An empty message takes a default text chosen by
  // whether state is "success".
  static void envelope(httplib::Response& res, int status, const std::string& state,
                       const std::string& message, const json& data) {
    res.status = status;
    json body = {{"status", state},
                 {"message", message.empty() ? (state == "success" ? "操作成功" : "请求失败") : message},
                 {"data", data},
                 {"error", nullptr}};
    res.set_content(body.dump(), "application/json");
  }

  // The bad replies chosen with --bad; true when one was sent.
  bool misbehave(const httplib::Request& req, httplib::Response& res) {
    const std::string& mode = opt_.bad;
    if (mode.empty()) return false;
    if (mode == "html") {
      res.set_content("<!doctype html><html><body>502 Bad Gateway</body></html>", "text/html");
    } else if (mode == "array") {
      res.set_content("[1,2,3]", "application/json");
    } else if (mode == "empty") {
      res.set_content("", "application/json");
    } else if (mode == "null") {
      res.set_content("null", "application/json");
    } else if (mode == "fail") {
      envelope(res, 200, "fail", "演示面板维护中", nullptr);
    } else if (mode == "http500") {
      envelope(res, 500, "fail", "内部错误", nullptr);
    } else if (mode == "redirect-loop") {
      // Redirects to the very path requested, so a client that follows redirects keeps coming back
      // here.
      res.set_redirect(req.path);
    } else if (mode == "hang") {
      // Holds this worker thread for an hour without any reply, so only the client's own timeout
      // ends the wait.
      std::this_thread::sleep_for(std::chrono::hours(1));
    } else {
      // An unrecognised mode answers normally, the same as no --bad at all.
      return false;
    }
    return true;
  }

  // The body is parsed as JSON first; only a parse error falls back to form fields. JSON that
  // parses but is not an object leaves both fields empty, so the login is refused.
  void login(const httplib::Request& req, httplib::Response& res) {
    if (misbehave(req, res)) return;
    std::string email, password;
    try {
      json body = json::parse(req.body);
      if (body.is_object()) {
        email = body.value("email", "");
        password = body.value("password", "");
      }
    } catch (const json::exception&) {
      email = req.get_param_value("email");
      password = req.get_param_value("password");
    }
    // The lock guards accounts_ and sessions_, since requests can be handled on several threads at
    // once.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = accounts_.find(lower(email));
    if (it == accounts_.end() || it->second.password != password) {
      envelope(res, 400, "fail", "邮箱或密码错误", nullptr);
      return;
    }
    // Each login adds a fresh auth_data value. Earlier ones stay in sessions_ and keep working, as
    // nothing ever removes a session.
    std::string authData = "Bearer " + randomHex(24);
    sessions_[authData] = it->first;
    envelope(res, 200, "success", "", json{{"token", it->second.subscriptionToken},
                                           {"is_admin", 0},
                                           {"auth_data", authData}});
  }

  // The Authorization header must equal auth_data exactly, including its "Bearer " prefix.
  void subscribeInfo(const httplib::Request& req, httplib::Response& res) {
    if (misbehave(req, res)) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto session = sessions_.find(req.get_header_value("Authorization"));
    if (session == sessions_.end()) {
      envelope(res, 403, "fail", "未登录或登陆已过期", nullptr);
      return;
    }
    // at() cannot fail here: sessions only name keys taken from accounts_, and accounts are never
    // removed.
    const Account& a = accounts_.at(session->second);
    // The plan's transfer_enable is in GiB, not bytes: 107374182400 / 2^30 = 100.
    envelope(res, 200, "success", "",
             json{{"plan_id", 1},
                  {"token", a.subscriptionToken},
                  {"expired_at", expireAt_},
                  {"u", kUpload},
                  {"d", kDownload},
                  {"transfer_enable", kTotal},
                  {"email", a.email},
                  {"uuid", a.uuid},
                  {"plan", {{"id", 1}, {"name", kPlanName}, {"transfer_enable", kTotal / (1LL << 30)}}},
                  {"alive_ip", 0},
                  {"subscribe_url", opt_.publicURL + "/s/" + a.subscriptionToken},
                  {"reset_day", 12}});
  }

  // The lock covers only the token check. Everything read after it is constant or was set in the
  // constructor.
  void subscription(const std::string& token, const httplib::Request& req,
                    httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      bool known = std::any_of(accounts_.begin(), accounts_.end(),
                               [&](const auto& a) { return a.second.subscriptionToken == token; });
      if (token.empty() || !known) {
        envelope(res, 403, "fail", "token is error", nullptr);
        return;
      }
    }
    // A flag parameter wins even when empty, so "flag=" gives the base64 links whatever the
    // User-Agent says. For example, a User-Agent of "ClashMeta/1.0" is lowered and matches.
    std::string flag = lower(req.has_param("flag") ? req.get_param_value("flag")
                                                   : req.get_header_value("User-Agent"));
    // Header figures are bytes, and expire is Unix seconds, matching getSubscribe's u, d,
    // transfer_enable and expired_at.
    res.set_header("subscription-userinfo",
                   "upload=" + std::to_string(kUpload) + "; download=" + std::to_string(kDownload) +
                       "; total=" + std::to_string(kTotal) + "; expire=" + std::to_string(expireAt_));
    res.set_header("profile-update-interval", "24");
    if (flag.find("flclash") != std::string::npos || flag.find("meta") != std::string::npos ||
        flag.find("clash") != std::string::npos) {
      res.set_header("Content-Disposition", "attachment;filename*=UTF-8''Tarvelnost");
      res.set_content(profile_, "text/yaml; charset=utf-8");
    } else {
      res.set_content(base64(kDemoLinks), "text/plain; charset=utf-8");
    }
  }

  // urls is always present, while node_host_rewrite appears only when --rewrite was given. The key
  // order in the output is fixed by the JSON library, not by flag order.
  std::string remoteDocument() const {
    json doc = {{"urls", opt_.configURLs}};
    if (!opt_.rewrites.empty()) {
      json rewrites = json::object();
      for (const auto& [from, to] : opt_.rewrites) rewrites[from] = to;
      doc["node_host_rewrite"] = rewrites;
    }
    return doc.dump();
  }

  Options opt_;
  std::mutex mu_;
  // Account keys are lower-cased emails, while Account::email keeps the case first given.
  std::map<std::string, Account> accounts_;     // by lower-case e-mail
  std::map<std::string, std::string> sessions_;  // auth_data -> account key
  std::string profile_;
  long long expireAt_ = 0;
};

// Empty items are dropped and nothing is trimmed, so "a,,b," gives {"a", "b"} and " a" keeps its
// space.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Takes both "--flag=value" and "--flag value". Text is cut at "=" only in words starting with
// "--", so a separate value may itself hold "=". Returns false after printing a message to stderr.
bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    if (size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    // next() uses the inline value when there is one. Otherwise it consumes the following word,
    // advancing i so the loop does not read it again as a flag.
    auto next = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "demo-panel: %s needs a value\n", arg.c_str());
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (arg == "--tls") {
      o.tls = true;
    } else if (arg == "--host") {
      if (!next()) return false;
      o.host = value;
    } else if (arg == "--port") {
      if (!next()) return false;
      // atoi reads non-numeric text as 0, which later means "pick a free port".
      o.port = std::atoi(value.c_str());
    } else if (arg == "--cert-out") {
      if (!next()) return false;
      o.certOut = value;
    } else if (arg == "--account") {
      if (!next()) return false;
      // Splits at the first colon, so a password may contain colons, as in "a@b:x:y".
      size_t colon = value.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "demo-panel: --account wants EMAIL:PASSWORD\n");
        return false;
      }
      o.accounts.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else if (arg == "--public-url") {
      if (!next()) return false;
      o.publicURL = value;
    } else if (arg == "--config-urls") {
      if (!next()) return false;
      o.configURLs = splitComma(value);
    } else if (arg == "--config-key") {
      if (!next()) return false;
      // Only the length is checked here; the digits are turned into bytes when the enciphered
      // document is served.
      if (value.size() != 32) {
        std::fprintf(stderr, "demo-panel: --config-key wants 32 hex digits\n");
        return false;
      }
      o.configKeyHex = value;
    } else if (arg == "--rewrite") {
      if (!next()) return false;
      size_t eq = value.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "demo-panel: --rewrite wants FROM=TO\n");
        return false;
      }
      o.rewrites.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--subscription") {
      if (!next()) return false;
      o.subscriptionFile = value;
    } else if (arg == "--bad") {
      if (!next()) return false;
      o.bad = value;
    } else {
      std::fprintf(stderr, "demo-panel: unknown flag %s (see the top of tools/demo-panel/main.cc)\n",
                   arg.c_str());
      return false;
    }
  }
  // The default account applies only when no --account was given at all.
  if (o.accounts.empty()) o.accounts.emplace_back("demo@example.com", "demo-password");
  return true;
}

}  // namespace

// Exits 2 on bad flags and 1 on certificate, setup or listen failures. Otherwise it serves until
// listen ends.
int main(int argc, char** argv) {
  Options options;
  if (!parseArgs(argc, argv, options)) return 2;

  std::unique_ptr<httplib::Server> server;
  if (options.tls) {
    SelfSigned s = makeCertificate();
    if (!options.certOut.empty() && !writePEM(options.certOut, s.cert)) {
      std::fprintf(stderr, "demo-panel: cannot write %s\n", options.certOut.c_str());
      return 1;
    }
    // main frees its own certificate and key handles right after the server is built.
    server = std::make_unique<httplib::SSLServer>(s.cert, s.key);
    X509_free(s.cert);
    EVP_PKEY_free(s.key);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::fprintf(stderr, "demo-panel: server setup failed\n");
    return 1;
  }

  int port = options.port;
  if (port == 0) {
    // bind_to_any_port reports the port it chose, and a value of zero or less means binding
    // failed.
    port = server->bind_to_any_port(options.host);
    if (port <= 0) {
      std::fprintf(stderr, "demo-panel: cannot listen on %s\n", options.host.c_str());
      return 1;
    }
  } else if (!server->bind_to_port(options.host, port)) {
    std::fprintf(stderr, "demo-panel: cannot listen on %s:%d\n", options.host.c_str(), port);
    return 1;
  }
  std::string hostPart = options.host.find(':') != std::string::npos ? "[" + options.host + "]"
                                                                     : options.host;
  std::string base = std::string(options.tls ? "https://" : "http://") + hostPart + ":" +
                     std::to_string(port);
  // The Panel is built only after binding, because its base URL needs the real port.
  Panel panel(options);
  panel.setBase(base);
  panel.routes(*server);

  // Printed after binding but before serving, as connections made in between wait on the bound
  // socket. The flush matters because a reader on a pipe waits for this line, and piped output is
  // otherwise held in a buffer.
  std::printf("listening on %s:%d\n%s\n", hostPart.c_str(), port, base.c_str());
  std::fflush(stdout);
  // Blocks while serving requests, and returns only when the server stops.
  return server->listen_after_bind() ? 0 : 1;
}
