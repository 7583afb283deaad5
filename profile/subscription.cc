#include "profile/subscription.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/peers.h"
#include "profile/runtime_profile.h"
#include "provider/json_request.h"
#include "util/fs.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

constexpr char kNotLoggedIn[] = "请先登录: tarvelnost-cli login <邮箱> [密码]";
constexpr char kNoSubscribeURL[] = "未获取到订阅链接";
constexpr char kNotClash[] = "订阅返回的不是 Clash 配置";
constexpr char kProfilePurpose[] = "profile";

// ---- Addresses, parsed the way the panel's own tooling (Go's net/url)
// parses them, so that the same links are accepted and rejected.

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Percent escapes are well formed ("%" and two hex digits).
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Standard form encoding: unreserved bytes as they are, space as "+",
// everything else as %XX.
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Pairs that do not decode, and pairs holding ";", are dropped.
QueryValues parseQuery(std::string_view raw) {
  QueryValues values;
  for (const std::string& part : split(raw, '&')) {
    if (part.empty() || part.find(';') != std::string::npos) continue;
    size_t eq = part.find('=');
    auto key = queryUnescape(std::string_view(part).substr(0, eq));
    auto value = queryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
    if (key && value) values[*key].push_back(*value);
  }
  return values;
}

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += queryEscape(key) + "=" + queryEscape(value);
    }
  }
  return out;
}

struct Address {
  std::string head;       // scheme (lower case) and everything up to the query
  std::string rawQuery;
  bool queryMark = false;  // a "?" was written, even with nothing after it
  std::string fragment;    // as written, without "#"

  std::string text(const std::string& query) const {
    std::string out = head;
    if (queryMark || !query.empty()) out += "?" + query;
    if (!fragment.empty()) out += "#" + fragment;
    return out;
  }
};

// Host characters that Go's parser refuses unescaped.
bool validHostByte(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos) {
    static constexpr std::string_view kUserinfo = "-._:~!$&'()*+,;=%@";
    for (char c : authority.substr(0, at)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kUserinfo.find(c) != std::string_view::npos;
      if (!ok) return false;
    }
    if (!validEscapes(authority.substr(0, at))) return false;
  }
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  for (unsigned char c : host) {
    if (!validHostByte(c)) return false;
  }
  return validEscapes(host);
}

std::optional<Address> parseAddress(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  Address a;
  size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  if (hash != std::string_view::npos) {
    a.fragment = std::string(text.substr(hash + 1));
    if (!validEscapes(a.fragment)) return std::nullopt;
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      scheme = toLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  size_t mark = rest.find('?');
  std::string_view beforeQuery = rest.substr(0, mark);
  if (mark != std::string_view::npos) {
    a.queryMark = true;
    a.rawQuery = std::string(rest.substr(mark + 1));
  }
  if (beforeQuery.empty() || beforeQuery[0] != '/') {
    if (scheme.empty()) {
      size_t slash = beforeQuery.find('/');
      if (beforeQuery.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
    }
  } else if (beforeQuery.substr(0, 2) == "//" && (!scheme.empty() || beforeQuery.substr(0, 3) != "///")) {
    std::string_view authority = beforeQuery.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (!validAuthority(authority)) return std::nullopt;
  }
  if (!validEscapes(beforeQuery)) return std::nullopt;
  a.head = (scheme.empty() ? "" : scheme + ":") + std::string(beforeQuery);
  return a;
}

// ---- The refresh.

// The previous profile and runtime profile stay reachable under side names
// until the configuration that names the new profile is saved, so that a
// failed save can put everything back.
class PreviousFiles {
 public:
  explicit PreviousFiles(const paths& p)
      : profile_(p.profileEnc), runtime_(p.runtimeProfile),
        profileKeep_(p.profileEnc + ".previous"), runtimeKeep_(p.runtimeProfile + ".previous") {}

  // Keeps a second name for the stored profile before it is replaced.
  void keepProfile() {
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
  // Moves the runtime profile aside (the next start writes it afresh).
  void moveRuntimeAside() {
    ::unlink(runtimeKeep_.c_str());
    movedRuntime_ = ::rename(runtime_.c_str(), runtimeKeep_.c_str()) == 0;
  }
  // Puts both back as they were.
  void restore() {
    switch (kept_) {
      case Kept::linked: ::rename(profileKeep_.c_str(), profile_.c_str()); break;
      case Kept::bytes: (void)writeFileAtomic(profile_, profileBytes_, 0600); break;
      case Kept::absent: ::unlink(profile_.c_str()); break;
      case Kept::nothing: break;
    }
    if (movedRuntime_) ::rename(runtimeKeep_.c_str(), runtime_.c_str());
    kept_ = Kept::nothing;
    movedRuntime_ = false;
  }
  // The new state is saved: the previous files go.
  void drop() {
    if (kept_ == Kept::linked) ::unlink(profileKeep_.c_str());
    if (movedRuntime_) ::unlink(runtimeKeep_.c_str());
    kept_ = Kept::nothing;
    movedRuntime_ = false;
  }

 private:
  enum class Kept { nothing, absent, linked, bytes };
  std::string profile_, runtime_, profileKeep_, runtimeKeep_;
  Kept kept_ = Kept::nothing;
  bool movedRuntime_ = false;
  std::string profileBytes_;
};

}  // namespace

std::string readSubscribeToken(std::string_view link, std::string_view fallback) {
  if (!link.empty()) {
    if (auto address = parseAddress(link)) {
      QueryValues values = parseQuery(address->rawQuery);
      auto it = values.find("token");
      if (it != values.end() && !it->second.front().empty()) return it->second.front();
    }
  }
  return std::string(fallback);
}

std::string readPlanName(const nlohmann::json& record) {
  const nlohmann::json* plan = member(record, "plan");
  const nlohmann::json* planName = plan && plan->is_object() ? member(*plan, "name") : nullptr;
  return firstString({planName, member(record, "plan_name"), member(record, "planName")});
}

std::string buildSubscribeURL(const commandContext& ctx, std::string_view token) {
  const std::string& base = ctx.cfg.APIBaseURL;
  if (token.empty() || base.empty()) return {};
  return replaceQuery(base + panel::kSubscribeDownloadPath,
                      {{"token", std::string(token)}, {"flag", "flclash"}});
}

std::string replaceQuery(std::string_view address, const std::map<std::string, std::string>& overrides) {
  auto parsed = parseAddress(address);
  if (!parsed) return std::string(address);
  QueryValues values = parseQuery(parsed->rawQuery);
  for (const auto& [key, value] : overrides) values[key] = {value};
  return parsed->text(encodeQuery(values));
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == t;
    if (!seen) out.push_back(t);
  }
  return out;
}

std::vector<std::string> clashSubscribeURLs(std::string_view address) {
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

Result<DownloadedProfile> downloadProfile(commandContext& ctx, std::string_view address) {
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
    auto response = ctx.api.send(request);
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
    if (ctx.cfg.NodeHostRewrite.empty()) {
      out.body = std::move(response->body);
    } else {
      out.body = rewriteNodeHosts(ctx, response->body);
    }
    out.userInfo = response->header(panel::kUserInfoHeader);
    return out;
  }
  return last;
}

Error update(commandContext& ctx, const Args&) {
  if (ctx.cfg.Token.empty()) return Error::make(kNotLoggedIn);
  TRY(ctx.api.ensureAPI(ForceDiscovery::no));
  nlohmann::json reply;
  TRY(ctx.api.getJSON(panel::kSubscribeInfoPath, ctx.cfg.Token, {}, reply));

  const nlohmann::json& record = dataMap(reply);
  std::string loginToken = firstString({member(record, "token"), member(reply, "token")});
  std::string link = firstString({member(record, "subscribe_url"), member(record, "subscribeUrl"),
                                  member(record, "url"), member(reply, "subscribe_url"),
                                  member(reply, "subscribeUrl"), member(reply, "url")});
  // A token in the panel's link wins; the link's own host and path are
  // never used: the download goes to the API address in use.
  std::string address = buildSubscribeURL(ctx, readSubscribeToken(link, loginToken));
  if (address.empty()) return Error::make(message(reply, kNoSubscribeURL));

  auto download = downloadProfile(ctx, address);
  if (!download) return download.error();
  auto patched = patchProfile(ctx, download->body);
  if (!patched) return patched.error();
  // The download is no longer needed; the patched text is.
  download->body = std::string();

  PreviousFiles previous(ctx.paths);
  previous.keepProfile();
  if (Error err = writeEncryptedFile(ctx.paths.profileEnc, *patched, kProfilePurpose)) {
    previous.drop();
    return err;
  }
  previous.moveRuntimeAside();

  config next = ctx.cfg;
  next.SubscribeURL = address;
  next.ClientToken = readSubscribeToken(address, loginToken);
  next.PlanName = readPlanName(record);
  next.LastSubscriptionHeader = download->userInfo;
  if (Error err = saveConfig(ctx.paths.configFile, next)) {
    previous.restore();
    return err;
  }
  previous.drop();
  ctx.cfg = next;

  std::printf("订阅已更新: %s\n", ctx.paths.profileEnc.c_str());
  // The plan name and the header are the panel's words.
  if (!ctx.cfg.PlanName.empty()) {
    std::printf("当前套餐: %s\n", sanitizeForTerminal(ctx.cfg.PlanName).c_str());
  }
  if (!download->userInfo.empty()) {
    std::printf("流量信息: %s\n", sanitizeForTerminal(download->userInfo).c_str());
  }
  return {};
}

}  // namespace tarvelnost
