/*
 * Tests local configuration storage: the per-purpose sealed box and its streaming file writer,
 * config loading and its error messages, JSON encoding, saving, defaults, environment overrides
 * and base URL normalisation. Each ConfigTest installs a FakeSystem through ScopedSystem so that
 * key derivation sees the fake HOME and host, and a TempDir holds the files. The box layout
 * checked throughout is a 12-byte nonce, then ciphertext as long as the text, then a 16-byte tag.
 * Writers and savers return an Error that is falsy on success; loaders return results whose error
 * text and wrapped cause are both checked.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "build_settings.h"
#include "tests/support/fake_system.h"
#include "tests/support/testing.h"
#include "util/fs.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

using testing::FakeSystem;
using testing::TempDir;

class ConfigTest : public ::testing::Test {
 protected:
  // fake_ is declared before scoped_, so it exists when ScopedSystem takes it and outlives it.
  // HOME is fixed here because the derived key depends on it, as the key material built in
  // SealedBoxMatchesAnIndependentAESGCM shows.
  ConfigTest() : scoped_(fake_) { fake_.env["HOME"] = "/home/alice"; }
  std::string file() const { return dir_.file("config.json"); }

  FakeSystem fake_;
  ScopedSystem scoped_;
  TempDir dir_;
};

// Two seals of the same text differ, so each one draws a new nonce. Both still open, and a
// different purpose derives a different key that fails authentication.
TEST_F(ConfigTest, SealedBoxRoundTripsWithFreshNonce) {
  auto a = encryptBytes("secret text", "config");
  auto b = encryptBytes("secret text", "config");
  ASSERT_TRUE(a.ok() && b.ok());
  // The box is a 12-byte nonce plus the 11 bytes of "secret text" plus a 16-byte tag, which makes
  // 39 bytes.
  EXPECT_EQ(a->size(), 12 + 11 + 16u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*decryptBytes(*a, "config"), "secret text");
  EXPECT_EQ(*decryptBytes(*b, "config"), "secret text");
  EXPECT_FALSE(decryptBytes(*a, "profile").ok()) << "purposes have their own keys";

  // Stepping by 7 over the 39 bytes flips bytes 0, 7, 14, 21, 28 and 35. That touches the nonce
  // (0, 7), the ciphertext (14, 21) and the tag (28, 35), and each flip must break authentication.
  for (size_t i = 0; i < a->size(); i += 7) {
    std::string flipped = *a;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    EXPECT_FALSE(decryptBytes(flipped, "config").ok()) << "byte " << i;
  }
  // Five bytes cannot hold a 12-byte nonce and a 16-byte tag, so the length check rejects this
  // input with its own message.
  EXPECT_EQ(decryptBytes("short", "config").error().text(), "加密数据不完整");
  // An empty text still seals to a 28-byte box and opens to an empty string.
  EXPECT_EQ(*decryptBytes(*encryptBytes("", "config"), "config"), "");
}

// The box is standard AES-256-GCM (nonce, text, tag) under the SHA-256
// key: files sealed by another implementation of it, such as OpenSSL's
// EVP layer (and earlier versions of this program), open, and the other
// way round.
TEST_F(ConfigTest, SealedBoxMatchesAnIndependentAESGCM) {
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
  // The key material is the build label, the purpose, HOME and host joined with '|'. Its SHA-256
  // digest must equal localKey, so the same 32-byte key can be handed to EVP.
  std::string material = std::string(build::kKeyLabel) + "config|/home/alice|" + fake_.host;
  unsigned char key[32];
  unsigned int keyLen = 0;
  ASSERT_EQ(EVP_Digest(material.data(), material.size(), key, &keyLen, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(localKey("config"), std::string(reinterpret_cast<char*>(key), keyLen));
  const auto* k = key;

  // The loop covers an empty text, a multi-byte UTF-8 character and a text spanning many 16-byte
  // blocks.
  for (std::string text : {std::string(), std::string("短"), std::string(1000, 'x')}) {
    // Sealed by EVP, opened here.
    const unsigned char nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::string sealed(reinterpret_cast<const char*>(nonce), 12);
    // This leaves room for the nonce, the ciphertext and the tag. GCM adds no padding, so the
    // ciphertext is exactly as long as the text.
    sealed.resize(12 + text.size() + 16);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    Ctx enc(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(enc.get(), EVP_aes_256_gcm(), nullptr, k, nonce), 1);
    ASSERT_EQ(EVP_EncryptUpdate(enc.get(), out + 12, &len,
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size())), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(enc.get(), out + 12 + len, &len), 1);
    // The tag is written directly after the ciphertext, which is where decryptBytes reads it.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_GCM_GET_TAG, 16, out + 12 + text.size()), 1);
    auto opened = decryptBytes(sealed, "config");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, text);

    // Sealed here, opened by EVP.
    auto ours = encryptBytes(text, "config");
    ASSERT_TRUE(ours.ok());
    const auto* in = reinterpret_cast<const unsigned char*>(ours->data());
    std::string plain(text.size() + 16, '\0');
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    unsigned char tag[16];
    // The tag is the last 16 bytes of our box, and EVP needs it set before the final check.
    std::copy(in + 12 + text.size(), in + 12 + text.size() + 16, tag);
    Ctx dec(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The first 12 bytes of our box serve as the nonce.
    ASSERT_EQ(EVP_DecryptInit_ex(dec.get(), EVP_aes_256_gcm(), nullptr, k, in), 1);
    ASSERT_EQ(EVP_DecryptUpdate(dec.get(), p, &len, in + 12, static_cast<int>(text.size())), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_GCM_SET_TAG, 16, tag), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(dec.get(), p + len, &len), 1) << "tag of a box sealed here";
    EXPECT_EQ(plain.substr(0, text.size()), text);
  }
}

// A box written piece by piece is the box of the whole text: GCM goes on
// across pieces of any length (within a block, across blocks, across the
// writer's own 64 KiB pieces). Without a commit the old file stays and no
// temporary file is left.
TEST_F(ConfigTest, SealedFileWrittenInPiecesOpensAsOneBox) {
  const std::string path = dir_.file("profile.yaml.enc");
  std::string whole;
  SealedFileWriter out;
  // open, write and commit each return an Error that is falsy on success.
  ASSERT_FALSE(out.open(path, "profile"));
  size_t n = 0;
  // The lengths probe an empty write, partial and exact blocks, both sides of 65536, and a piece
  // larger than three writer pieces. Together they total 331124 bytes.
  for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{65535},
                     size_t{65537}, size_t{200000}, size_t{3}}) {
    std::string piece(len, '\0');
    // One counter runs through the alphabet across all pieces, so a dropped, repeated or reordered
    // piece changes the content.
    for (char& c : piece) c = static_cast<char>('a' + n++ % 26);
    whole += piece;
    ASSERT_FALSE(out.write(piece));
  }
  ASSERT_FALSE(out.commit());
  auto bytes = readFile(path);
  ASSERT_TRUE(bytes.ok());
  // 12 + 331124 + 16 = 331152 bytes, which means one nonce and one tag for the whole stream, not
  // one per piece.
  EXPECT_EQ(bytes->size(), 12 + whole.size() + 16);
  // The committed file is readable by its owner only.
  EXPECT_EQ(testing::fileMode(path), 0600);
  auto opened = readEncryptedFile(path, "profile");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_TRUE(*opened == whole);

  {
    // This writer is destroyed at the end of the scope without a commit.
    SealedFileWriter abandoned;
    ASSERT_FALSE(abandoned.open(path, "profile"));
    ASSERT_FALSE(abandoned.write("replacement"));
  }
  EXPECT_EQ(*readEncryptedFile(path, "profile"), whole) << "an uncommitted box replaces nothing";
  std::vector<std::string> names;
  // The directory listing shows that no temporary file was left behind by either writer.
  for (const auto& entry : std::filesystem::directory_iterator(pathDir(path))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"profile.yaml.enc"});
}

// Changing either the host or HOME changes the derived key, so the box stops opening. Restoring
// both makes it open again.
TEST_F(ConfigTest, KeyIsBoundToHomeAndHostName) {
  auto sealed = encryptBytes("x", "profile");
  fake_.host = "other-host";
  EXPECT_FALSE(decryptBytes(*sealed, "profile").ok());
  fake_.host = "test-host";
  fake_.env["HOME"] = "/home/bob";
  EXPECT_FALSE(decryptBytes(*sealed, "profile").ok());
  fake_.env["HOME"] = "/home/alice";
  EXPECT_TRUE(decryptBytes(*sealed, "profile").ok());
}

// Empty and whitespace-only files both parse as an empty record, which encodes as {}. Defaults
// then fill in the controller address and the mixed port.
TEST_F(ConfigTest, EmptyFilesLoadAsEmptyRecord) {
  for (const char* text : {"", " \n\t "}) {
    testing::writeText(file(), text);
    auto cfg = loadConfig(file());
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    EXPECT_EQ(encodeConfigJSON(*cfg), "{}");
    applyConfigDefaults(*cfg);
    EXPECT_EQ(cfg->Controller, "127.0.0.1:9090");
    EXPECT_EQ(cfg->MixedPort, 7890);
  }
  // A missing file is not an error, and loading it does not create it.
  auto missing = loadConfig(dir_.file("absent.json"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(fileExists(dir_.file("absent.json"))) << "loading creates nothing";
}

// Each case pins the full message. A failure after the sealed prefix is reported under the decrypt
// wrapper; anything else falls under the read wrapper. With a leading space the prefix no longer
// counts and the text is parsed as JSON. Nesting deeper than 128 levels gets its own message even
// though that text is also truncated.
TEST_F(ConfigTest, BadFilesGetTheirMessages) {
  struct Case {
    std::string contents, want;
  } cases[] = {
      {"TARVELNOST_CLI_CONFIG_V1:", "解密本地配置失败: 加密数据不完整"},
      {"TARVELNOST_CLI_CONFIG_V1:0123456789abcdefghijklmnop",
       "解密本地配置失败: cipher: message authentication failed"},
      {" TARVELNOST_CLI_CONFIG_V1:abc", "读取本地配置失败: invalid JSON text"},
      {"{\"mixed_port\": \"7890\"}",
       "读取本地配置失败: json: cannot unmarshal string into field mixed_port of type int64"},
      {"{\"system_tun\": 1}",
       "读取本地配置失败: json: cannot unmarshal number into field system_tun of type bool"},
      {"[1,2]", "读取本地配置失败: json: cannot unmarshal array into config"},
      {"{\"email\": ", "读取本地配置失败: invalid JSON text"},
      {"{\"email\": " + std::string(100000, '['), "读取本地配置失败: JSON 嵌套超过 128 层"},
  };
  for (const auto& c : cases) {
    testing::writeText(file(), c.contents);
    auto cfg = loadConfig(file());
    ASSERT_FALSE(cfg.ok()) << c.contents;
    EXPECT_EQ(cfg.error().text(), c.want);
  }
  // The wrapped cause stays recognisable.
  testing::writeText(file(), "TARVELNOST_CLI_CONFIG_V1:");
  // is() matches the inner cause even though text() puts the wrapper in front of it.
  EXPECT_TRUE(loadConfig(file()).error().is("加密数据不完整"));
}

// Keys come out in field order, not assignment order: Email is set after LastSubscriptionHeader
// yet printed first. Map keys come out sorted. SystemTun false is printed because it is set, while
// fields that were never set are left out.
TEST_F(ConfigTest, EncodesInFieldOrderOmittingEmptyValues) {
  config cfg;
  cfg.LastSubscriptionHeader = "upload=1";
  cfg.Email = "a@b.c";
  cfg.MixedPort = 7890;
  cfg.SystemTun = false;
  cfg.NodeHostRewrite = {{"z.example", "y"}, {"a.example", "b"}};
  cfg.TemporarilyFailedAPIs = {"https://x"};
  cfg.SubscriptionUpdatedAt = 1798761600;
  cfg.ProfileUpdateInterval = 12;
  EXPECT_EQ(encodeConfigJSON(cfg),
            "{\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"mixed_port\": 7890,\n"
            "  \"system_tun\": false,\n"
            "  \"node_host_rewrite\": {\n"
            "    \"a.example\": \"b\",\n"
            "    \"z.example\": \"y\"\n"
            "  },\n"
            "  \"temporarily_failed_apis\": [\n"
            "    \"https://x\"\n"
            "  ],\n"
            "  \"last_subscription_header\": \"upload=1\",\n"
            "  \"profile_update_interval\": 12,\n"
            "  \"subscription_updated_at\": 1798761600\n"
            "}");
}

TEST_F(ConfigTest, EncodesInvalidUTF8AsReplacementCharacters) {
  // Environment values, panel replies and typed input may carry any bytes
  // (here GBK and stray bytes); each invalid byte becomes one U+FFFD.
  config cfg;
  cfg.APIBaseURL = "http://127.0.0.1:1/\xff";
  // The first two bytes cannot start a UTF-8 sequence, so each becomes one U+FFFD. The six bytes
  // after them form two valid three-byte sequences and pass through unchanged.
  cfg.PlanName = "\xb0\xa1\xe5\xa5\x97\xe9\xa4\x90";
  cfg.NodeHostRewrite = {{"k\xfe", "v\xc0"}};
  // A three-byte sequence cut off after two bytes yields two replacement characters, one per byte.
  cfg.TemporarilyFailedAPIs = {"https://x/\xe4\xb8"};
  std::string json = encodeConfigJSON(cfg);
  EXPECT_TRUE(validUTF8(json));
  EXPECT_NE(json.find("\"api_base_url\": \"http://127.0.0.1:1/\uFFFD\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"plan_name\": \"\uFFFD\uFFFD\u5957\u9910\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"k\uFFFD\": \"v\uFFFD\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"https://x/\uFFFD\uFFFD\""), std::string::npos) << json;
  // The replaced text survives the save and load round trip, and the raw bytes do not come back.
  ASSERT_FALSE(saveConfig(file(), cfg));
  auto back = loadConfig(file());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->PlanName, "\uFFFD\uFFFD\u5957\u9910");
}

TEST_F(ConfigTest, SaveSealsPlainFileAlwaysPrivate) {
  // A plain JSON file with extra keys and mode 0644 loads as it is.
  testing::writeText(file(), R"({"email":"a@b.c","system_tun":false,"unknown":1,"core_pid":12})", 0644);
  auto cfg = loadConfig(file());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->Email, "a@b.c");
  // SystemTun is optional, so an explicit false stays distinct from unset, and systemTunEnabled
  // respects it.
  EXPECT_EQ(cfg->SystemTun, std::optional<bool>(false));
  EXPECT_FALSE(systemTunEnabled(*cfg));
  ASSERT_FALSE(saveConfig(file(), *cfg));
  std::string raw = testing::readText(file());
  // The 25-character prefix marks a sealed file. The stored email must not appear in the raw
  // bytes.
  EXPECT_EQ(raw.substr(0, 25), "TARVELNOST_CLI_CONFIG_V1:");
  EXPECT_EQ(raw.find("a@b.c"), std::string::npos) << "nothing in the clear";
  EXPECT_EQ(testing::fileMode(file()), 0600) << "a readable file is made private on save";
  auto again = loadConfig(file());
  ASSERT_TRUE(again.ok());
  // Loading the sealed file yields the same encoded record that the plain file did.
  EXPECT_EQ(encodeConfigJSON(*again), encodeConfigJSON(*cfg));

  // A file that did not exist before is also created private.
  std::string fresh = dir_.file("new.json");
  ASSERT_FALSE(saveConfig(fresh, *cfg));
  EXPECT_EQ(testing::fileMode(fresh), 0600);
}

// TARVELNOST_API replaces the stored address after trimming, with trailing slashes dropped and
// host case kept. TARVELNOST_CORE is trimmed into CorePath.
TEST_F(ConfigTest, EnvironmentOverrides) {
  config cfg;
  cfg.APIBaseURL = "https://stored.example";
  fake_.env["TARVELNOST_API"] = "  https://Api.Example/v1/// ";
  fake_.env["TARVELNOST_CORE"] = " /opt/core ";
  applyConfigDefaults(cfg);
  EXPECT_EQ(cfg.APIBaseURL, "https://Api.Example/v1");
  EXPECT_EQ(cfg.CorePath, "/opt/core");

  // An override that normalises to nothing still replaces the address.
  fake_.env["TARVELNOST_API"] = "ftp://files.example";
  applyConfigDefaults(cfg);
  EXPECT_EQ(cfg.APIBaseURL, "") << "an unusable override clears the address";
}

// Only http and https addresses survive, with the scheme in any letter case. Surrounding blanks
// and trailing slashes are removed, but slashes inside the path or before a query stay.
TEST(NormalizeBaseURLTest, KeepsOnlyHttpAddresses) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"https://a.example/", "https://a.example"},
      {" HTTP://A.example/path/?q=1 ", "HTTP://A.example/path/?q=1"},
      {"http://a.example///", "http://a.example"},
      {"ftp://a.example", ""},
      {"a.example", ""},
      {"/relative", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeBaseURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvelnost
