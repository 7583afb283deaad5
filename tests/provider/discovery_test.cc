/*
 * Tests how the provider API address is found. The pure helpers get fixed inputs first: address
 * and host normalizing, the deprecated-host check, deciphering, and the reading of the remote
 * config document. Then `apiClient::ensureAPI` runs against local bootstrap servers and candidate
 * panels, while `FakeSystem` supplies the clock and environment through the scoped seam. OpenSSL
 * helpers build base64 and AES-128-CBC texts in the forms the deciphering accepts. Every fixture
 * test starts from an empty `config`, and `savedFileExists` checks that discovery itself never
 * writes the config file.
 */
#include "provider/discovery.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "provider/api_client.h"
#include "tests/support/peers.h"
#include "tests/support/fake_system.h"
#include "tests/support/testing.h"

namespace tarvelnost {
namespace {

// `piece` `n` times over.
std::string repeat(const std::string& piece, size_t n) {
  // Reserving `piece.size() * n` up front keeps the large generated documents, such as 300000
  // copies of ",0", from reallocating on every append.
  std::string out;
  out.reserve(piece.size() * n);
  while (n-- > 0) out += piece;
  return out;
}

using nlohmann::json;
using testing::Bootstrap;
using testing::Candidate;
using testing::DemoPanel;
using testing::FakeSystem;
using testing::LoopbackHttp;
using testing::NoProxyEnvironment;
using testing::TempDir;

// The same 16 bytes serve as AES-128 key and as IV, which is how `settings()` and `encipher` agree
// with what `decryptRemoteConfig` is handed.
const std::string kKey = "0123456789abcdef";  // 16 bytes: key and IV

std::string base64(const std::string& data) {
  // `EVP_EncodeBlock` writes 4 characters per started 3-byte group plus a terminating NUL. For 15
  // input bytes the buffer is 4*5+1 = 21, and the resize to the returned 20 drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// AES-128-CBC (key = IV = kKey); PKCS#7 padding unless `pad` is false, in
// which case the plaintext must already be a multiple of 16 bytes.
std::string encipher(const std::string& plaintext, bool pad = true) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
  auto* k = reinterpret_cast<const unsigned char*>(kKey.data());
  // Padding adds at most one 16-byte block, so plaintext size plus 32 always leaves room for the
  // update and final output together.
  std::string out(plaintext.size() + 32, '\0');
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  // With padding on, the final call emits the padding block after the `len` bytes already written.
  // With padding off and a 16-byte multiple, `tail` stays 0.
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  out.resize(static_cast<size_t>(len + tail));
  return base64(out);
}

DiscoverySettings settings(std::vector<std::string> bootstrap = {}) {
  // The third field is the deprecated API host: the candidate rows below show "old.example"
  // addresses being dropped.
  return DiscoverySettings{std::move(bootstrap), kKey, "old.example"};
}

// Whitespace is trimmed and a trailing slash dropped, while scheme case, userinfo and query text
// are kept. The result is "" when the host is empty or has a space, the port is not numeric, a
// path escape is malformed, a control byte appears, or the scheme is not http or https.
TEST(NormalizeBaseURLTest, AddressesAParserRefusesAreUnusable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" HtTpS://A.example:8443/api/ ", "HtTpS://A.example:8443/api"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://user:pw@a.example", "http://user:pw@a.example"},
      {"https://a.example/p%20q", "https://a.example/p%20q"},
      {"https://a.example/p q", "https://a.example/p q"},
      {"https://a.example?x=%zz", "https://a.example?x=%zz"},
      {"https://例子.example", "https://例子.example"},
      {"http:a.example", ""},
      {"http://", ""},
      {"http://:80", ""},
      {"http://a.example:https", ""},
      {"http://a b.example", ""},
      {"http://a.example/%zz", ""},
      {"http://a.example/%4", ""},
      {"http://[::1", ""},
      {"http://a.example/\x01", ""},
      {"1http://a.example", ""},
      {"ftp://a.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeBaseURL(c.in), c.want) << c.in;
}

// Yields a lowercase host with scheme, port, path and IPv6 brackets removed, and "" for blank
// input, so rewrite keys can be compared whatever form they were written in.
TEST(NormalizeNodeHostTest, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"https://Node.Example:443/path", "node.example"},
      {"http://node.example", "node.example"},
      {" Node.Example ", "node.example"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"node.example:", "node.example"},
      {"node.example:8080", "node.example"},
      {"HTTPS://Node.Example/x", "https"},
      {"https://http://x.example", "x.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeNodeHost(c.in), c.want) << c.in;
}

// The match is on the exact host, case-insensitive, ignoring port, path and userinfo. Subdomains,
// unparseable ports, scheme-less text and an empty deprecated host never match.
TEST(IsDeprecatedAPITest, HostOnly) {
  struct Case {
    std::string address;
    bool want;
  } cases[] = {
      {"https://old.example", true},
      {"https://OLD.Example:8443/api", true},
      {"http://user@old.example/", true},
      {"https://api.old.example", false},
      {"https://other.example", false},
      {"http://old.example:port", false},
      {"old.example", false},
      {"%zz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDeprecatedAPI(c.address, "old.example"), c.want) << c.address;
  EXPECT_FALSE(isDeprecatedAPI("https://old.example", ""));
}

TEST(DecryptRemoteConfigTest, Ciphertexts) {
  std::string doc = R"({"urls":["https://a.example"]})";
  // The surrounding spaces and newline are inside the ciphertext, so the result shows that
  // trimming happens after deciphering.
  EXPECT_EQ(decryptRemoteConfig(encipher("  " + doc + "\n"), kKey), doc);
  // Wrapped base64 is accepted.
  std::string wrapped = encipher(doc);
  wrapped.insert(8, "\n  ");
  EXPECT_EQ(decryptRemoteConfig(wrapped, kKey), doc);
  // Padding that is not valid PKCS#7 is kept, then the text is trimmed.
  std::string unpadded = "https://a.example  https://b.exa";  // 32 bytes
  ASSERT_EQ(unpadded.size(), 32u);
  EXPECT_EQ(decryptRemoteConfig(encipher(unpadded, false), kKey), unpadded);
  // The last byte is 0x02 but the byte before it is 'm', so this is not valid PKCS#7 and all 32
  // bytes come back.
  std::string lastByteTwo = std::string("https://a.example/abcdefghijklm") + "\x02";
  ASSERT_EQ(lastByteTwo.size(), 32u);
  EXPECT_EQ(decryptRemoteConfig(encipher(lastByteTwo, false), kKey), lastByteTwo);

  // Each failure gives an empty string rather than an error: empty input, characters outside
  // base64, a decoded length of 15 that is no multiple of the block size, truncated ciphertext,
  // and a key that is not 16 bytes.
  EXPECT_EQ(decryptRemoteConfig("", kKey), "");
  EXPECT_EQ(decryptRemoteConfig("not base64!", kKey), "");
  EXPECT_EQ(decryptRemoteConfig(base64("fifteen bytes.."), kKey), "") << "not a multiple of 16";
  EXPECT_EQ(decryptRemoteConfig(encipher(doc).substr(0, 20), kKey), "") << "padding required";
  EXPECT_EQ(decryptRemoteConfig(encipher(doc), "short"), "");
}

// JSON, ciphertext, base64, and any of these holding a bare address list must all yield the same
// single normalized address; the trailing slash of the object's entry is removed.
TEST(ParseRemoteConfigTest, DocumentForms) {
  std::string object = R"({"urls":["https://a.example/"],"node_host_rewrite":{"n1.example":"m1.example"}})";
  struct Case {
    std::string name, text;
  } forms[] = {
      {"json", object},
      {"aes", encipher(object)},
      {"base64", base64(object)},
      {"aes of a plain list", encipher("https://a.example\n")},
      {"base64 of a plain list", base64("https://a.example")},
      {"plain list", "https://a.example"},
  };
  for (const auto& f : forms) {
    RemoteConfig rc = parseRemoteConfig(f.text, settings());
    EXPECT_EQ(rc.urls, std::vector<std::string>{"https://a.example"}) << f.name;
  }
  EXPECT_EQ(parseRemoteConfig(encipher(object), settings()).rewrites.at("n1.example"), "m1.example");
  // A plain list carries no rewrite member, so the rewrites come back empty.
  EXPECT_TRUE(parseRemoteConfig("https://a.example", settings()).rewrites.empty());
}

TEST(ParseRemoteConfigTest, Base64OfJSONThatLooksLikeCiphertext) {
  // 32 bytes of JSON: its base64 form decodes to a multiple of 16 bytes, so
  // it is deciphered first and yields bytes that are no address.
  std::string doc = R"({"url":"https://a.example/abcd"})";
  ASSERT_EQ(doc.size(), 32u);
  EXPECT_TRUE(parseRemoteConfig(base64(doc), settings()).urls.empty());
  std::string doc33 = R"({"url":"https://a.example/abcde"})";
  // At 33 bytes the decoded length is not a multiple of 16, deciphering is not tried, and the
  // base64 is read as JSON.
  EXPECT_EQ(parseRemoteConfig(base64(doc33), settings()).urls.size(), 1u);
}

// Rows show the member order: "urls", then "api_base_urls", then "url". A null member is skipped,
// but an empty "urls" array still wins. Strings split on commas, full-width commas, pipes and
// whitespace. Entries are deduplicated after normalizing. Deprecated hosts, non-http schemes and
// non-strings are dropped.
TEST(ParseRemoteConfigTest, Candidates) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    List want;
  } cases[] = {
      {R"({"urls":"https://a.example","api_base_url":"https://b.example"})", {"https://a.example"}},
      {R"({"urls":null,"api_base_urls":["https://b.example"],"url":"https://c.example"})", {"https://b.example"}},
      {R"({"urls":[],"url":"https://c.example"})", {}},
      {R"({"api_base_url":"https://d.example, https://e.example"})", {"https://d.example", "https://e.example"}},
      {R"({"url":"https://a.example，https://b.example|https://c.example"})",
       {"https://a.example", "https://b.example", "https://c.example"}},
      {R"(["https://a.example/","https://a.example","http://b.example","https://a.example//"])",
       {"https://a.example", "http://b.example"}},
      {R"(["https://OLD.example:8443/api","https://old.example","https://api.old.example"])",
       {"https://api.old.example"}},
      {R"(["ftp://a.example","a.example",5,"https://ok.example"])", {"https://ok.example"}},
      {R"("https://a.example https://b.example")", {"https://a.example", "https://b.example"}},
      {"https://a.example\r\nhttps://b.example\t", {"https://a.example", "https://b.example"}},
      {"42", {}},
      {"true", {}},
      {"null", {}},
      {R"({"urls":{"a":"https://a.example"}})", {}},
      // Nested past the bound: refused whole, never read (or dumped) in part.
      {R"(["https://a.example",)" + std::string(100000, '[') + std::string(100000, ']') + "]", {}},
      {R"({"urls":[)" + std::string(129, '[') + std::string(129, ']') + R"(,"https://a.example"]})", {}},
      {R"({"urls":[)" + std::string(126, '[') + std::string(126, ']') + R"(,"https://a.example"]})",
       {"https://a.example"}},
      // More values than a real document has: refused as well.
      {R"({"urls":["https://a.example")" + repeat(",0", 300000) + "]}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRemoteConfig(c.text, settings()).urls, c.want) << c.text;
}

TEST(ParseRemoteConfigTest, Rewrites) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    Map want;
  } cases[] = {
      {R"({"urls":[]})", {}},
      {R"({"nodeHostRewrite":{"https://Node.Example:443/x":"http://New.Example:8443"}})",
       {{"node.example", "new.example"}}},
      {R"({"nodeHostRewrite":null,"node_host_rewrite":{"a.example":"b.example"},"node_host_rewrites":{"c":"d"}})",
       {{"a.example", "b.example"}}},
      {R"({"node_host_rewrites":{"a.example":"","":"b.example"," ":"c","d.example":7}})",
       {{"d.example", "7"}}},
      {R"({"node_host_rewrite":["a.example","b.example"]})", {}},
      {R"({"node_host_rewrite":"a.example=b.example"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRemoteConfig(c.text, settings()).rewrites, c.want) << c.text;
}

std::string docListing(const std::vector<std::string>& urls) {
  // Builds the bootstrap document used by the fixture tests: the given address list plus one fixed
  // rewrite, so tests can check both what was chosen and that rewrites were taken over.
  return json{{"urls", urls}, {"node_host_rewrite", {{"n1.example", "m1.example"}}}}.dump();
}

// Members are constructed in declaration order. `fake` must exist before `seam` is bound to it,
// and `cfg` before `api` takes it. `noProxies` comes first, presumably so proxy environment
// settings do not affect the loopback servers.
class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() : seam(fake), api(cfg) {
    api.timeoutMs = 5000;
    api.discovery = settings();
  }
  config saved() {
    auto loaded = loadConfig(dir.file("config.json"));
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : config{};
  }
  // A negative mode means the file is absent; discovery is expected to leave storing to its
  // caller.
  bool savedFileExists() { return testing::fileMode(dir.file("config.json")) >= 0; }

  NoProxyEnvironment noProxies;
  FakeSystem fake;
  ScopedSystem seam;
  TempDir dir;
  config cfg;
  apiClient api;
};

// Healthy requires HTTP 200, a "status" of "success" after trimming and ignoring case, and an
// object "data". An explicit "success": false vetoes an otherwise good reply.
TEST_F(DiscoveryTest, HealthyNeedsSuccessAndObjectData) {
  struct Case {
    std::string reply;
    int status;
    bool want;
  } cases[] = {
      {R"({"status":"success","data":{}})", 200, true},
      {R"({"status":" SUCCESS ","data":{"a":1}})", 200, true},
      {R"({"status":"success"})", 200, false},
      {R"({"status":"success","data":[]})", 200, false},
      {R"({"status":"ok","data":{}})", 200, false},
      {R"({"status":"success","success":false,"data":{}})", 200, false},
      {R"({"status":"success","data":{}})", 500, false},
      {"<html></html>", 200, false},
  };
  for (const auto& c : cases) {
    Candidate candidate(c.reply, c.status);
    EXPECT_EQ(api.healthy(candidate.url()), c.want) << c.reply << " " << c.status;
  }
}

// Port 9 has no listener, so this also shows the stored address is trusted without any health
// check when discovery is not forced.
TEST_F(DiscoveryTest, StoredAddressUnforcedSendsNothing) {
  Bootstrap boot(docListing({}));
  api.discovery = settings({boot.url()});
  cfg.APIBaseURL = "http://127.0.0.1:9";
  EXPECT_FALSE(api.ensureAPI(ForceDiscovery::no));
  EXPECT_EQ(cfg.APIBaseURL, "http://127.0.0.1:9");
  EXPECT_EQ(boot.fetches, 0);
}

TEST_F(DiscoveryTest, EnvironmentOverrideSkipsTheNetwork) {
  Bootstrap boot(docListing({}));
  api.discovery = settings({boot.url()});
  // Surrounding spaces and the trailing slash are removed, as by `normalizeBaseURL`.
  fake.env["TARVELNOST_API"] = " https://env.example/ ";
  cfg.NodeHostRewrite = {{"keep.example", "kept.example"}};
  for (ForceDiscovery force : {ForceDiscovery::no, ForceDiscovery::yes}) {
    cfg.APIBaseURL.clear();
    APIChange change = APIChange::discovered;
    EXPECT_FALSE(api.ensureAPI(force, &change));
    EXPECT_EQ(cfg.APIBaseURL, "https://env.example");
    EXPECT_EQ(change, APIChange::none) << "an override is not stored";
  }
  EXPECT_EQ(boot.fetches, 0);
  EXPECT_EQ(cfg.NodeHostRewrite.size(), 1u);
  EXPECT_FALSE(savedFileExists());
  // An unusable override is ignored and discovery runs.
  fake.env["TARVELNOST_API"] = "ftp://env.example";
  cfg.APIBaseURL.clear();
  // The text is the same error that `NoHealthyCandidate` gets when every candidate fails.
  EXPECT_EQ(api.ensureAPI(ForceDiscovery::yes).text(), "暂时无法获取服务器线路");
  EXPECT_EQ(boot.fetches, 1);
}

TEST_F(DiscoveryTest, ForcedDiscoveryTakesFirstHealthyCandidate) {
  auto first = Candidate::bad();
  auto second = Candidate::good();
  auto stored = Candidate::good();
  // The second address appears twice, once with a trailing slash, to show that duplicates are
  // merged after normalizing.
  Bootstrap boot(docListing({first->url(), second->url() + "/", second->url()}));
  api.discovery = settings({boot.url()});
  cfg.APIBaseURL = stored->url();
  // The fake clock value becomes `RemoteConfigFetchedAt`, checked at the end.
  fake.clock = 1'800'000'000;

  APIChange change = APIChange::none;
  ASSERT_FALSE(api.ensureAPI(ForceDiscovery::yes, &change));
  EXPECT_EQ(cfg.APIBaseURL, second->url());
  EXPECT_EQ(first->checks, 1);
  EXPECT_EQ(second->checks, 1) << "a repeated candidate is checked once";
  EXPECT_EQ(stored->checks, 0) << "the stored address comes last";

  // The fetch carried only the two fields of our own.
  {
    // The bootstrap server records headers on its own thread, so they are read under its mutex.
    std::lock_guard<std::mutex> lock(boot.mu);
    EXPECT_EQ(boot.lastHeaders.find("Cache-Control")->second, "no-cache");
    EXPECT_EQ(boot.lastHeaders.find("User-Agent")->second, "Tarvelnost-CLI/0.3.9");
    EXPECT_EQ(boot.lastHeaders.count("Accept"), 0u);
    EXPECT_EQ(boot.lastHeaders.count("Authorization"), 0u);
  }

  // The record holds everything the caller is told to store; discovery
  // itself writes nothing.
  EXPECT_EQ(change, APIChange::discovered);
  EXPECT_FALSE(savedFileExists());
  EXPECT_EQ(cfg.RemoteConfigText, docListing({first->url(), second->url() + "/", second->url()}));
  EXPECT_EQ(cfg.RemoteConfigFetchedAt, 1'800'000'000);
  EXPECT_EQ(cfg.NodeHostRewrite, (std::map<std::string, std::string>{{"n1.example", "m1.example"}}));
}

TEST_F(DiscoveryTest, StoredAddressIsTheLastCandidate) {
  auto listed = Candidate::bad();
  auto stored = Candidate::good();
  Bootstrap boot(docListing({listed->url()}));
  api.discovery = settings({boot.url()});
  // The stored address is normalized as well, so the trailing slash is gone after it is chosen.
  cfg.APIBaseURL = stored->url() + "/";
  ASSERT_FALSE(api.ensureAPI(ForceDiscovery::yes));
  EXPECT_EQ(cfg.APIBaseURL, stored->url());
  EXPECT_EQ(listed->checks, 1);
  EXPECT_EQ(stored->checks, 1);
}

TEST_F(DiscoveryTest, NoHealthyCandidate) {
  auto listed = Candidate::bad();
  Bootstrap boot(docListing({listed->url()}));
  api.discovery = settings({boot.url()});
  // With nothing stored and no healthy candidate, `APIBaseURL` stays empty and the error is
  // returned.
  EXPECT_EQ(api.ensureAPI(ForceDiscovery::yes).text(), "暂时无法获取服务器线路");
  EXPECT_TRUE(cfg.APIBaseURL.empty());
  EXPECT_FALSE(savedFileExists());

  // With an address stored it stays, unchecked and not to be stored.
  cfg.APIBaseURL = "http://127.0.0.1:9";
  APIChange change = APIChange::discovered;
  EXPECT_FALSE(api.ensureAPI(ForceDiscovery::yes, &change));
  EXPECT_EQ(cfg.APIBaseURL, "http://127.0.0.1:9");
  EXPECT_EQ(change, APIChange::none);
  EXPECT_FALSE(savedFileExists());
}

// Bootstrap addresses are tried in order until one yields a usable address. The list holds a
// closed port, a 404, a blank body, a document with only an ftp address, and then the good one, so
// `never` is not fetched. The count of 4 leaves out the closed port, which has no server to count.
TEST_F(DiscoveryTest, BootstrapAddressesInOrder) {
  auto panel = Candidate::good();
  Bootstrap notFound(docListing({panel->url()}), 404);
  Bootstrap empty("  \n");
  Bootstrap useless(R"({"urls":["ftp://x.example"]})");
  Bootstrap good(docListing({panel->url()}));
  Bootstrap never(docListing({}));
  std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/doc";
  api.discovery = settings({unreachable, notFound.url(), empty.url(), useless.url(), good.url(), never.url()});
  fake.clock = 1'700'000'500;

  ASSERT_FALSE(api.ensureAPI(ForceDiscovery::no));
  EXPECT_EQ(cfg.APIBaseURL, panel->url());
  EXPECT_EQ(cfg.RemoteConfigText, docListing({panel->url()}));
  EXPECT_EQ(cfg.RemoteConfigFetchedAt, 1'700'000'500);
  EXPECT_EQ(notFound.fetches + empty.fetches + useless.fetches + good.fetches, 4);
  EXPECT_EQ(never.fetches, 0);
}

// The cached text is fresh below 3600 seconds of age: 3599 is fresh and 3600 is stale. A fetch
// time in the future also counts as fresh, and forcing always fetches. The fresh cache lists
// `panel`, while the bootstrap lists `other`.
TEST_F(DiscoveryTest, CacheRules) {
  auto panel = Candidate::good();
  auto other = Candidate::good();
  Bootstrap boot(docListing({other->url()}));
  api.discovery = settings({boot.url()});
  cfg.RemoteConfigText = docListing({panel->url()});
  struct Case {
    const char* name;
    int64_t fetchedAgo;  // seconds before the fake clock
    ForceDiscovery force;
    bool fetches;
  } cases[] = {
      {"fresh", 3599, ForceDiscovery::no, false},
      {"future", -600, ForceDiscovery::no, false},
      {"stale", 3600, ForceDiscovery::no, true},
      {"forced while fresh", 10, ForceDiscovery::yes, true},
  };
  for (const auto& c : cases) {
    cfg.APIBaseURL.clear();
    cfg.RemoteConfigText = docListing({panel->url()});
    cfg.RemoteConfigFetchedAt = fake.clock - c.fetchedAgo;
    int before = boot.fetches;
    ASSERT_FALSE(api.ensureAPI(c.force)) << c.name;
    EXPECT_EQ(boot.fetches - before, c.fetches ? 1 : 0) << c.name;
    EXPECT_EQ(cfg.APIBaseURL, c.fetches ? other->url() : panel->url()) << c.name;
  }
}

// When every fetch fails, the cached text is used however old it is. Its fetch time stays 1000,
// and the rewrites are taken again from that text.
TEST_F(DiscoveryTest, CachedTextOfAnyAgeWhenEveryFetchFails) {
  auto panel = Candidate::good();
  Bootstrap broken("", 500);
  api.discovery = settings({broken.url()});
  cfg.RemoteConfigText = docListing({panel->url()});
  cfg.RemoteConfigFetchedAt = 1000;
  cfg.NodeHostRewrite.clear();
  ASSERT_FALSE(api.ensureAPI(ForceDiscovery::yes));
  EXPECT_EQ(cfg.APIBaseURL, panel->url());
  EXPECT_EQ(cfg.RemoteConfigFetchedAt, 1000);
  EXPECT_EQ(cfg.NodeHostRewrite.at("n1.example"), "m1.example");
}

TEST_F(DiscoveryTest, RewritesReplacedOnlyWhenATextWasAvailable) {
  auto panel = Candidate::good();
  cfg.NodeHostRewrite = {{"old.node", "x.node"}};
  // No text at all: the stored rewrites stay.
  Bootstrap broken("", 500);
  api.discovery = settings({broken.url()});
  cfg.APIBaseURL = panel->url();
  ASSERT_FALSE(api.ensureAPI(ForceDiscovery::yes));
  EXPECT_EQ(cfg.NodeHostRewrite.size(), 1u);
  // A document without a rewrite member empties them.
  Bootstrap plain(json{{"urls", {panel->url()}}}.dump());
  api.discovery = settings({plain.url()});
  ASSERT_FALSE(api.ensureAPI(ForceDiscovery::yes));
  // The new text had no rewrite member, so the stored rewrite map is replaced by an empty one.
  EXPECT_TRUE(cfg.NodeHostRewrite.empty());
}

TEST_F(DiscoveryTest, DemoPanelDocumentForms) {
  const char* keyHex = "30313233343536373839616263646566";  // kKey
  DemoPanel panel({"--config-key", keyHex, "--rewrite", "hk01.nodes.demo.example=hk.example"});
  for (const char* form : {"/remote/config.json", "/remote/config.b64", "/remote/config.enc"}) {
    // `cfg` is reset for each form, so no cached text or stored address from the previous form can
    // satisfy discovery.
    cfg = config{};
    api.discovery = settings({panel.base() + form});
    ASSERT_FALSE(api.ensureAPI(ForceDiscovery::yes)) << form;
    EXPECT_EQ(cfg.APIBaseURL, panel.base()) << form;
    EXPECT_EQ(cfg.NodeHostRewrite.at("hk01.nodes.demo.example"), "hk.example") << form;
  }
}

}  // namespace
}  // namespace tarvelnost
