// The configuration record, its file `config.json` (sealed or plain JSON),
// the sealed box (AES-256-GCM under a per-purpose key bound to HOME and the
// host name) and the defaults applied after loading.
#ifndef TARVELNOST_CONFIG_CONFIG_H_
#define TARVELNOST_CONFIG_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

// Everything remembered between invocations. Field order is the order in
// which the keys are written; empty values are left out of the file.
struct config {
  std::string Email;                    // "email"
  std::string Token;                    // "token", scheme word included
  std::string APIBaseURL;               // "api_base_url"
  std::string RemoteConfigText;         // "remote_config_text"
  int64_t RemoteConfigFetchedAt = 0;    // "remote_config_fetched_at"
  std::string SubscribeURL;             // "subscribe_url"
  std::string ClientToken;              // "client_token"
  std::string PlanName;                 // "plan_name"
  std::string Controller;               // "controller"
  std::string Secret;                   // "secret"
  int64_t MixedPort = 0;                // "mixed_port"
  std::string CorePath;                 // "core_path"
  int64_t CorePID = 0;                  // "core_pid"
  std::string SelectorGroup;            // "selector_group"
  std::optional<bool> SystemTun;        // "system_tun": absent, true or false
  std::map<std::string, std::string> NodeHostRewrite;  // "node_host_rewrite"
  std::vector<std::string> TemporarilyFailedAPIs;      // "temporarily_failed_apis"
  std::string LastSubscriptionHeader;   // "last_subscription_header"
  // The provider's profile-update-interval hint of the last refresh, in
  // hours; 0 when it sent none.
  int64_t ProfileUpdateInterval = 0;    // "profile_update_interval"
  // When the subscription was last refreshed successfully (Unix seconds).
  int64_t SubscriptionUpdatedAt = 0;    // "subscription_updated_at"
};

// The 25 bytes that open a sealed config.json.
inline constexpr std::string_view kConfigPrefix = "TARVELNOST_CLI_CONFIG_V1:";
inline constexpr char kDefaultController[] = "127.0.0.1:9090";
inline constexpr int64_t kDefaultMixedPort = 7890;

// The record as JSON text: two-space indentation, keys in field order,
// empty values omitted, rewrite keys sorted.
std::string encodeConfigJSON(const config& cfg);
// Decodes JSON text into a record; unknown keys are ignored, missing keys
// stay empty; a value of the wrong type is an error.
Result<config> decodeConfigJSON(std::string_view text);

// Loads config.json. A missing, empty or all-white-space file gives the
// empty record. Errors: "解密本地配置失败: %w", "读取本地配置失败: %w", or
// the read error unchanged.
Result<config> loadConfig(const std::string& path);
// Seals and writes the whole record atomically (0600 when created).
Error saveConfig(const std::string& path, const config& cfg);
// Defaults (controller, port, rewrite table) and the TARVELNOST_API and
// TARVELNOST_CORE overrides, in memory only.
void applyConfigDefaults(config& cfg);

// True only when SystemTun is present and true.
inline bool systemTunEnabled(const config& cfg) { return cfg.SystemTun.value_or(false); }

// SHA-256 of label + purpose + "|" + HOME + "|" + host name.
std::string localKey(std::string_view purpose);
// Nonce (12 random bytes) + AES-256-GCM ciphertext + 16-byte tag.
Result<std::string> encryptBytes(std::string_view plaintext, std::string_view purpose);
// Opens a sealed box; "加密数据不完整" when shorter than the nonce.
Result<std::string> decryptBytes(std::string_view sealed, std::string_view purpose);
// Seals and writes the sealed box as the whole file (atomic, 0600 new).
Error writeEncryptedFile(const std::string& path, std::string_view plaintext,
                         std::string_view purpose);
// The sealed box of writeEncryptedFile made and written piece by piece, so
// that neither the whole text nor the whole box need be held: open() writes
// the nonce, write() encrypts and appends, commit() appends the tag and
// replaces the file (atomic, 0600 new). The file is the same box byte for
// byte. Without a commit nothing replaces the file.
class SealedFileWriter {
 public:
  SealedFileWriter();
  ~SealedFileWriter();
  SealedFileWriter(const SealedFileWriter&) = delete;
  SealedFileWriter& operator=(const SealedFileWriter&) = delete;

  Error open(const std::string& path, std::string_view purpose);
  Error write(std::string_view plaintext);
  Error commit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Reads a whole file and opens it as a sealed box.
Result<std::string> readEncryptedFile(const std::string& path, std::string_view purpose);

// Trimmed, trailing "/" removed, kept only with an http or https scheme
// (any case); otherwise empty text.
std::string normalizeBaseURL(std::string_view text);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONFIG_CONFIG_H_
