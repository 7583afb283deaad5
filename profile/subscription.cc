/*
 * Fetches and checks a subscription profile and keeps the previous profile files recoverable while
 * it is replaced. The panel link yields a token and a download address, which expands into up to
 * five candidate addresses that differ only in their query. downloadProfile tries each in turn
 * through the API client and returns the first 2xx body that passes looksLikeClashYAML.
 * PreviousFiles is used in order: keepProfile and moveRuntimeAside before the new files are
 * written, then restore if saving fails or drop once it succeeds.
 */
#include "profile/subscription.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "provider/panel.h"
#include "profile/runtime_profile.h"
#include "profile/yaml_tree.h"
#include "provider/json_request.h"
#include "util/fs.h"
#include "util/strings.h"
#include "util/url.h"

namespace tarvelnost {
namespace {

constexpr char kNotClash[] = "订阅返回的不是 Clash 配置";

}  // namespace

PreviousFiles::PreviousFiles(const paths& p)
    : profile_(p.profileEnc), runtime_(p.runtimeProfile),
      profileKeep_(p.profileEnc + ".previous"), runtimeKeep_(p.runtimeProfile + ".previous") {}

// The stale side name is unlinked first because link fails while its target exists. Held bytes are
// the fallback only when link fails for a reason other than ENOENT and the file can still be read;
// if that read fails too, kept_ keeps its previous value.
void PreviousFiles::keepProfile() {
  ::unlink(profileKeep_.c_str());
  if (::link(profile_.c_str(), profileKeep_.c_str()) == 0) {
    kept_ = Kept::linked;
  } else if (errno == ENOENT) {
    kept_ = Kept::absent;
  } else if (auto bytes = readFile(profile_)) {
    // No hard links here: hold the sealed bytes instead.
    profileBytes_ = std::move(*bytes);
    kept_ = Kept::bytes;
  }
}

void PreviousFiles::moveRuntimeAside() {
  ::unlink(runtimeKeep_.c_str());
  // Only a successful move is recorded, so restore never renames a side file that does not exist.
  movedRuntime_ = ::rename(runtime_.c_str(), runtimeKeep_.c_str()) == 0;
}

void PreviousFiles::restore() {
  switch (kept_) {
    // Renaming the side name over the new profile replaces it in one step. In the absent case
    // there was no profile before, so the new one is removed.
    case Kept::linked: ::rename(profileKeep_.c_str(), profile_.c_str()); break;
    case Kept::bytes: (void)writeFileAtomic(profile_, profileBytes_, 0600); break;
    case Kept::absent: ::unlink(profile_.c_str()); break;
    case Kept::nothing: break;
  }
  if (movedRuntime_) ::rename(runtimeKeep_.c_str(), runtime_.c_str());
  // Resetting the state makes a second restore or drop do nothing.
  kept_ = Kept::nothing;
  movedRuntime_ = false;
}

void PreviousFiles::drop() {
  // Held bytes live only in memory, so only a linked side name has a file to delete.
  if (kept_ == Kept::linked) ::unlink(profileKeep_.c_str());
  if (movedRuntime_) ::unlink(runtimeKeep_.c_str());
  kept_ = Kept::nothing;
  movedRuntime_ = false;
}

std::string readSubscribeToken(std::string_view link, std::string_view fallback) {
  if (!link.empty()) {
    if (auto address = url::parseAddress(link)) {
      url::QueryValues values = url::parseQuery(address->rawQuery);
      auto it = values.find("token");
      if (it != values.end() && !it->second.front().empty()) return it->second.front();
    }
  }
  return std::string(fallback);
}

std::string buildSubscribeURL(std::string_view base, std::string_view token) {
  // An empty result gives clashSubscribeURLs an address that is probably unparseable.
  if (token.empty() || base.empty()) return {};
  return replaceQuery(std::string(base) + panel::kSubscribeDownloadPath,
                      {{"token", std::string(token)}, {"flag", "flclash"}});
}

std::string replaceQuery(std::string_view address, const std::map<std::string, std::string>& overrides) {
  auto parsed = url::parseAddress(address);
  if (!parsed) return std::string(address);
  url::QueryValues values = url::parseQuery(parsed->rawQuery);
  // An override replaces every value of its key, so "?flag=a&flag=b" with flag=clash becomes
  // "?flag=clash".
  for (const auto& [key, value] : overrides) values[key] = {value};
  return parsed->text(url::encodeQuery(values));
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    bool seen = false;
    // The linear scan is enough for five candidates, and it keeps the first occurrence so
    // candidate order is preserved.
    for (const std::string& o : out) seen = seen || o == t;
    if (!seen) out.push_back(t);
  }
  return out;
}

std::vector<std::string> clashSubscribeURLs(std::string_view address) {
  // If the address already carries flag=flclash, the first two texts are equal and the second is
  // dropped.
  return uniqueStrings({
      replaceQuery(address, {{"flag", "flclash"}}),
      replaceQuery(address, {}),
      replaceQuery(address, {{"flag", "clash"}}),
      replaceQuery(address, {{"flag", "clashmeta"}}),
      replaceQuery(address, {{"target", "clash"}}),
  });
}

bool looksLikeClashYAML(std::string_view body) {
  static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  // Leading BOMs and white space are stripped in any order and any number.
  while (!body.empty()) {
    if (body.substr(0, kBOM.size()) == kBOM) {
      body.remove_prefix(kBOM.size());
    } else if (body[0] == ' ' || body[0] == '\t' || body[0] == '\r' || body[0] == '\n') {
      body.remove_prefix(1);
    } else {
      break;
    }
  }
  if (body.empty()) return false;
  for (std::string_view start : {"proxies:", "proxy-groups:", "mixed-port:", "port:", "rules:"}) {
    if (body.substr(0, start.size()) == start) return true;
  }
  for (std::string_view line : {"\nproxies:", "\nproxy-groups:", "\nrules:"}) {
    if (body.find(line) != std::string_view::npos) return true;
  }
  return false;
}

Result<DownloadedProfile> downloadProfile(apiClient& api,
                                          const std::map<std::string, std::string>& rewrites,
                                          std::string_view address) {
  // With an empty address this error is returned at once. Otherwise each failing candidate
  // overwrites it, so the caller sees the last candidate's error.
  Error last = Error::make(kNoSubscribeURL);
  if (address.empty()) return last;
  for (const std::string& url : clashSubscribeURLs(address)) {
    HttpRequest request;
    request.url = url;
    request.headers = {
        {"Accept", "text/yaml, application/yaml, text/plain, */*"},
        {"User-Agent", panel::kUserAgent},
        {"Profile-Update-Interval", "24"},
    };
    request.maxBody = kMaxDocumentBody;
    auto response = api.send(request);
    if (!response) {
      last = response.error();
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      last = Error::make("订阅下载失败: HTTP " + std::to_string(response->status));
      continue;
    }
    if (!looksLikeClashYAML(response->body)) {
      last = Error::make(kNotClash);
      continue;
    }
    DownloadedProfile out;
    // Without rewrites the body is moved rather than copied.
    if (rewrites.empty()) {
      out.body = std::move(response->body);
    } else {
      out.body = rewriteNodeHosts(rewrites, response->body);
    }
    out.userInfo = response->header(panel::kUserInfoHeader);
    out.updateInterval = response->header(panel::kUpdateIntervalHeader);
    return out;
  }
  return last;
}

Result<size_t> countProfileProxies(std::string_view yaml) {
  auto doc = yamlDocument::parse(yaml);
  if (!doc) return doc.error();
  const yamlNode* root = (*doc)->root;
  // A root that is not a mapping, or a missing or non-sequence proxies key, counts as 0 rather
  // than an error.
  const yamlNode* proxies = root && root->isMapping() ? root->get("proxies") : nullptr;
  return proxies && proxies->isSequence() ? proxies->size() : size_t{0};
}

}  // namespace tarvelnost
