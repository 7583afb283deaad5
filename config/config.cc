#include "config/config.h"

// The block-level AES, GCM and SHA-256 functions of libcrypto, not its
// EVP layer: an EVP cipher fetches its implementation from the provider
// tables, which link all of libcrypto into the executable, and the loader
// then relocates some 340 KB of its pointer tables at every start of every
// command. These functions link a few dozen kilobytes with no tables to
// relocate. They are marked deprecated in favour of EVP, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cerrno>
#include <memory>

#include "build_settings.h"
#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/json_limits.h"
#include "util/strings.h"
#include "util/system.h"
#include "util/url.h"

namespace tarvelnost {
namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// AES-256-GCM with a 12-byte nonce over one key schedule. The schedule
// is wiped when the box is done.
class GCMBox {
 public:
  GCMBox(const std::string& key, const unsigned char* nonce) {
    AES_set_encrypt_key(reinterpret_cast<const unsigned char*>(key.data()), 256, &key_);
    gcm_ = CRYPTO_gcm128_new(&key_, reinterpret_cast<block128_f>(AES_encrypt));
    if (gcm_) CRYPTO_gcm128_setiv(gcm_, nonce, kNonceSize);
  }
  ~GCMBox() {
    if (gcm_) CRYPTO_gcm128_release(gcm_);
    OPENSSL_cleanse(&key_, sizeof key_);
  }
  GCMBox(const GCMBox&) = delete;
  GCMBox& operator=(const GCMBox&) = delete;

  explicit operator bool() const { return gcm_ != nullptr; }
  GCM128_CONTEXT* get() const { return gcm_; }

 private:
  AES_KEY key_;
  GCM128_CONTEXT* gcm_ = nullptr;
};

// Fills `buf` from the kernel's random source.
bool randomBytes(unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The JSON key of each field, in the order they are written.
template <typename F>
void forEachField(config& c, F&& f) {
  f("email", c.Email);
  f("token", c.Token);
  f("api_base_url", c.APIBaseURL);
  f("remote_config_text", c.RemoteConfigText);
  f("remote_config_fetched_at", c.RemoteConfigFetchedAt);
  f("subscribe_url", c.SubscribeURL);
  f("client_token", c.ClientToken);
  f("plan_name", c.PlanName);
  f("controller", c.Controller);
  f("secret", c.Secret);
  f("mixed_port", c.MixedPort);
  f("core_path", c.CorePath);
  f("core_pid", c.CorePID);
  f("selector_group", c.SelectorGroup);
  f("system_tun", c.SystemTun);
  f("node_host_rewrite", c.NodeHostRewrite);
  f("temporarily_failed_apis", c.TemporarilyFailedAPIs);
  f("last_subscription_header", c.LastSubscriptionHeader);
  f("profile_update_interval", c.ProfileUpdateInterval);
  f("subscription_updated_at", c.SubscriptionUpdatedAt);
}

// Text from outside (environment, panel replies, typed input) may hold
// bytes that are not UTF-8: each becomes U+FFFD, so encoding never fails.
struct Encoder {
  ojson& out;
  void operator()(const char* key, const std::string& v) {
    if (!v.empty()) out[key] = toValidUTF8(v);
  }
  void operator()(const char* key, int64_t v) { if (v != 0) out[key] = v; }
  void operator()(const char* key, const std::optional<bool>& v) { if (v) out[key] = *v; }
  void operator()(const char* key, const std::map<std::string, std::string>& v) {
    if (v.empty()) return;
    ojson m = ojson::object();
    // std::map: sorted keys. Two keys that differ only in invalid bytes
    // may meet after replacement; the later one wins.
    for (const auto& [k, val] : v) m[toValidUTF8(k)] = toValidUTF8(val);
    out[key] = std::move(m);
  }
  void operator()(const char* key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    ojson list = ojson::array();
    for (const auto& item : v) list.push_back(toValidUTF8(item));
    out[key] = std::move(list);
  }
};

std::string typeError(const char* key, const nlohmann::json& v, const char* want) {
  return std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
         " of type " + want;
}

struct Decoder {
  const nlohmann::json& in;
  std::string error;

  const nlohmann::json* find(const char* key) {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void operator()(const char* key, std::string& v) {
    const auto* j = find(key);
    if (!j || !error.empty()) return;
    if (!j->is_string()) return void(error = typeError(key, *j, "string"));
    v = j->get<std::string>();
  }
  void operator()(const char* key, int64_t& v) {
    const auto* j = find(key);
    if (!j || !error.empty()) return;
    if (j->is_number_integer()) return void(v = j->get<int64_t>());
    if (j->is_number_float()) {
      double d = j->get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d))) return void(v = static_cast<int64_t>(d));
    }
    error = typeError(key, *j, "int64");
  }
  void operator()(const char* key, std::optional<bool>& v) {
    const auto* j = find(key);
    if (!j || !error.empty()) return;
    if (!j->is_boolean()) return void(error = typeError(key, *j, "bool"));
    v = j->get<bool>();
  }
  void operator()(const char* key, std::map<std::string, std::string>& v) {
    const auto* j = find(key);
    if (!j || !error.empty()) return;
    if (!j->is_object()) return void(error = typeError(key, *j, "map[string]string"));
    for (const auto& [k, val] : j->items()) {
      if (val.is_null()) {
        v[k] = "";
        continue;
      }
      if (!val.is_string()) return void(error = typeError(key, val, "string"));
      v[k] = val.get<std::string>();
    }
  }
  void operator()(const char* key, std::vector<std::string>& v) {
    const auto* j = find(key);
    if (!j || !error.empty()) return;
    if (!j->is_array()) return void(error = typeError(key, *j, "[]string"));
    for (const auto& val : *j) {
      if (val.is_null()) {
        v.emplace_back();
        continue;
      }
      if (!val.is_string()) return void(error = typeError(key, val, "string"));
      v.push_back(val.get<std::string>());
    }
  }
};

}  // namespace

std::string encodeConfigJSON(const config& cfg) {
  ojson out = ojson::object();
  forEachField(const_cast<config&>(cfg), Encoder{out});
  // Every text is valid UTF-8 by now; the replacing handler only keeps the
  // dump from ever throwing.
  return out.dump(2, ' ', false, ojson::error_handler_t::replace);
}

Result<config> decodeConfigJSON(std::string_view text) {
  TRY(checkJSONLimits(text));
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error::make("invalid JSON text");
  config cfg;
  if (j.is_null()) return cfg;
  if (!j.is_object()) {
    return Error::make(std::string("json: cannot unmarshal ") + j.type_name() + " into config");
  }
  Decoder d{j, {}};
  forEachField(cfg, d);
  if (!d.error.empty()) return Error::make(d.error);
  return cfg;
}

Result<config> loadConfig(const std::string& path) {
  auto data = readFile(path);
  if (!data) {
    if (data.error().sysErrno() == ENOENT) return config{};
    return data.error();
  }
  if (trimSpace(*data).empty()) return config{};
  std::string_view text = *data;
  std::string plain;
  if (startsWith(text, kConfigPrefix)) {
    auto opened = decryptBytes(text.substr(kConfigPrefix.size()), "config");
    if (!opened) return Error::wrap("解密本地配置失败", opened.error());
    plain = std::move(*opened);
    text = plain;
  }
  auto cfg = decodeConfigJSON(text);
  if (!cfg) return Error::wrap("读取本地配置失败", cfg.error());
  return cfg;
}

Error saveConfig(const std::string& path, const config& cfg) {
  auto sealed = encryptBytes(encodeConfigJSON(cfg), "config");
  if (!sealed) return sealed.error();
  std::string file(kConfigPrefix);
  file += *sealed;
  // The sealing key derives from inputs others can learn, so the file's
  // mode is the real protection: 0600 on every save, also over a file an
  // earlier tool or the user left readable.
  return writeFileAtomic(path, file, 0600, ModePolicy::always);
}

void applyConfigDefaults(config& cfg) {
  if (cfg.Controller.empty()) cfg.Controller = kDefaultController;
  if (cfg.MixedPort == 0) cfg.MixedPort = kDefaultMixedPort;
  // NodeHostRewrite is a std::map: never absent in memory.
  if (std::string api = trimSpace(envOr("TARVELNOST_API")); !api.empty()) {
    cfg.APIBaseURL = normalizeBaseURL(api);
  }
  if (std::string core = trimSpace(envOr("TARVELNOST_CORE")); !core.empty()) {
    cfg.CorePath = core;
  }
}

std::string localKey(std::string_view purpose) {
  std::string material = build::kKeyLabel;
  material += purpose;
  material += '|';
  material += envOr("HOME");
  material += '|';
  material += sys().hostname();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX sha;
  SHA256_Init(&sha);
  SHA256_Update(&sha, material.data(), material.size());
  SHA256_Final(digest, &sha);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

Result<std::string> encryptBytes(std::string_view plaintext, std::string_view purpose) {
  std::string key = localKey(purpose);
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (!randomBytes(buf, kNonceSize)) return Error::make("crypto/rand: 无法读取随机数");
  GCMBox box(key, buf);
  if (!box ||
      CRYPTO_gcm128_encrypt(box.get(), reinterpret_cast<const unsigned char*>(plaintext.data()),
                            buf + kNonceSize, plaintext.size()) != 0) {
    return Error::make("cipher: 加密失败");
  }
  CRYPTO_gcm128_tag(box.get(), buf + kNonceSize + plaintext.size(), kTagSize);
  return out;
}

Result<std::string> decryptBytes(std::string_view sealed, std::string_view purpose) {
  std::string key = localKey(purpose);
  if (sealed.size() < kNonceSize) return Error::make("加密数据不完整");
  if (sealed.size() < kNonceSize + kTagSize) return Error::make("cipher: message authentication failed");
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t textLen = sealed.size() - kNonceSize - kTagSize;
  std::string out(textLen, '\0');
  GCMBox box(key, in);
  // The finish call compares the tag in constant time.
  bool okay = box &&
      CRYPTO_gcm128_decrypt(box.get(), in + kNonceSize,
                            reinterpret_cast<unsigned char*>(out.data()), textLen) == 0 &&
      CRYPTO_gcm128_finish(box.get(), in + kNonceSize + textLen, kTagSize) == 0;
  if (!okay) return Error::make("cipher: message authentication failed");
  return out;
}

struct SealedFileWriter::State {
  AtomicFile file;
  std::unique_ptr<GCMBox> box;
  std::string scratch;  // one piece's ciphertext
};

SealedFileWriter::SealedFileWriter() = default;
SealedFileWriter::~SealedFileWriter() = default;

Error SealedFileWriter::open(const std::string& path, std::string_view purpose) {
  auto state = std::make_unique<State>();
  unsigned char nonce[kNonceSize];
  if (!randomBytes(nonce, kNonceSize)) return Error::make("crypto/rand: 无法读取随机数");
  state->box = std::make_unique<GCMBox>(localKey(purpose), nonce);
  if (!*state->box) return Error::make("cipher: 加密失败");
  TRY(state->file.open(path, 0600));
  TRY(state->file.write(std::string_view(reinterpret_cast<const char*>(nonce), kNonceSize)));
  state_ = std::move(state);
  return {};
}

Error SealedFileWriter::write(std::string_view plaintext) {
  if (!state_) return Error::make("cipher: 加密失败");
  // Pieces of at most 64 KiB: GCM continues across calls, so the box is
  // the one a single call over the whole text makes.
  constexpr size_t kPiece = size_t{64} << 10;
  while (!plaintext.empty()) {
    size_t n = std::min(plaintext.size(), kPiece);
    state_->scratch.resize(n);
    if (CRYPTO_gcm128_encrypt(state_->box->get(),
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              reinterpret_cast<unsigned char*>(state_->scratch.data()), n) != 0) {
      return Error::make("cipher: 加密失败");
    }
    TRY(state_->file.write(state_->scratch));
    plaintext.remove_prefix(n);
  }
  return {};
}

Error SealedFileWriter::commit() {
  if (!state_) return Error::make("cipher: 加密失败");
  unsigned char tag[kTagSize];
  CRYPTO_gcm128_tag(state_->box->get(), tag, kTagSize);
  TRY(state_->file.write(std::string_view(reinterpret_cast<const char*>(tag), kTagSize)));
  Error err = state_->file.commit();
  state_.reset();
  return err;
}

Error writeEncryptedFile(const std::string& path, std::string_view plaintext,
                         std::string_view purpose) {
  SealedFileWriter out;
  TRY(out.open(path, purpose));
  TRY(out.write(plaintext));
  return out.commit();
}

Result<std::string> readEncryptedFile(const std::string& path, std::string_view purpose) {
  auto data = readFile(path);
  if (!data) return data.error();
  return decryptBytes(*data, purpose);
}

std::string normalizeBaseURL(std::string_view text) {
  std::string s = trimSpace(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return {};
  // The address must parse as an absolute http or https address with a
  // host: what an address parser refuses (control characters, a bad
  // scheme, a malformed "%" escape, a port that is not a number, a
  // character not allowed in a host name) can never be requested.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return {};
  }
  size_t colon = s.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = toLower(s.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = std::string_view(s).substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!url::validEscapes(rest.substr(hash + 1))) return {};
    rest = rest.substr(0, hash);
  }
  rest = rest.substr(0, rest.find('?'));  // the query is taken as written
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && !url::validEscapes(rest.substr(slash))) return {};
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!url::validUserinfo(authority.substr(0, at))) return {};
    authority.remove_prefix(at + 1);
  }
  auto parts = url::splitAuthority(authority);
  if (!parts) return {};
  for (unsigned char c : parts->port) {
    if (c < '0' || c > '9') return {};
  }
  if (parts->host.empty() || !url::validEscapes(parts->host)) return {};
  for (unsigned char c : parts->host) {
    if (!url::validHostByte(c)) return {};
  }
  return s;
}

}  // namespace tarvelnost
