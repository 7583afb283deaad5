#include "provider/http_transport.h"

#include <dlfcn.h>

// Only the constants and types of the headers are used: every function is
// resolved at run time from the loaded library.
#define CURL_DISABLE_TYPECHECK 1
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <memory>
#include <string>
#include <type_traits>

#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

// The few libcurl functions the transfers need.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

Result<CurlApi> openCurl(const std::string& library) {
  // The handle is never closed: libcurl keeps global state (TLS, resolver
  // threads) for the rest of the process.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Error::wrap("无法加载网络组件 " + library + "，请先安装 libcurl4（例如 sudo apt install libcurl4）",
                       Error::make(why ? why : "dlopen failed"));
  }
  CurlApi api{};
  bool missing = false;
  auto bind = [&](auto& fn, const char* name) {
    void* sym = ::dlsym(handle, name);
    if (!sym) missing = true;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  if (missing) return Error::make("网络组件 " + library + " 版本不兼容，缺少所需函数");
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error::make(std::string("网络组件初始化失败: ") + api.easy_strerror(rc));
  }
  return api;
}

// The process-wide library, loaded on the first transfer.
const Result<CurlApi>& defaultCurl() {
  static const Result<CurlApi> api = openCurl(kCurlLibrary);
  return api;
}

struct EasyDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct ListDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // aborts the transfer with a write error
  }
}

// Keeps the header fields of the last reply: a redirect or a proxy's
// CONNECT answer starts a new block with its status line.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  try {
    std::string_view line(data, size * count);
    if (startsWith(line, "HTTP/")) {
      headers->clear();
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      headers->emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

// The no-proxy list libcurl is given: the environment's own list plus the
// loopback names and ranges, which are always reached directly (a local
// panel, the controller or a test server must never go through a proxy).
std::string noProxyList() {
  std::string env = trimSpace(envOr("no_proxy"));
  if (env.empty()) env = trimSpace(envOr("NO_PROXY"));
  if (env == "*") return env;
  std::string loopback = "localhost,127.0.0.1,127.0.0.0/8,::1";
  return env.empty() ? loopback : env + "," + loopback;
}

NetworkFailure classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return NetworkFailure::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetworkFailure::nameResolution;
    default:
      return NetworkFailure::other;
  }
}

}  // namespace

Error loadCurlLibrary(const std::string& library) {
  if (library == kCurlLibrary) return defaultCurl() ? Error() : defaultCurl().error();
  auto api = openCurl(library);
  return api ? Error() : api.error();
}

Result<HttpResponse> transfer(const HttpRequest& request, int timeoutMs,
                              NetworkFailure& failure) {
  failure = NetworkFailure::other;
  const Result<CurlApi>& loaded = defaultCurl();
  if (!loaded) return loaded.error();
  const CurlApi& api = *loaded;

  std::unique_ptr<CURL, EasyDeleter> easy(api.easy_init(), EasyDeleter{&api});
  if (!easy) return Error::make("网络组件初始化失败");
  CURL* c = easy.get();

  // libcurl adds "Accept: */*" and, for larger bodies, "Expect:" on its
  // own; the request's fields are meant to be the only ones sent.
  std::unique_ptr<curl_slist, ListDeleter> headerList(nullptr, ListDeleter{&api});
  auto addHeader = [&](const std::string& line) -> bool {
    curl_slist* next = api.slist_append(headerList.get(), line.c_str());
    if (!next) return false;
    headerList.release();
    headerList.reset(next);
    return true;
  };
  bool hasAccept = false;
  for (const auto& [name, value] : request.headers) {
    if (toLower(name) == "accept") hasAccept = true;
    // "Name;" sends a field with an empty value; "Name:" would remove it.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) {
      return Error::make("网络组件内存不足");
    }
  }
  if (!hasAccept && !addHeader("Accept:")) return Error::make("网络组件内存不足");
  if (!addHeader("Expect:")) return Error::make("网络组件内存不足");

  std::string noProxy = noProxyList();
  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = {0};

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (api.easy_setopt(c, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOPROXY, noProxy.c_str());
  set(CURLOPT_HTTPHEADER, headerList.get());
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&response.body));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&response.headers));
  if (!ok) return Error::make("网络组件不支持所需的请求设置");

  // Only http and https, for the first address and for every redirect: a
  // redirect to file:, ftp: or any other scheme is refused.
  if (api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    // Libraries before 7.85 know only the bit-mask forms.
    long mask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    if (api.easy_setopt(c, CURLOPT_PROTOCOLS, mask) != CURLE_OK ||
        api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, mask) != CURLE_OK) {
      return Error::make("网络组件不支持限制重定向协议");
    }
  }

  if (request.method == "POST") {
    // POSTFIELDS (not a custom method) so that a 301/302/303 turns the
    // follow-up into a GET, as browsers do.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.c_str());
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.c_str());
    }
  }
  if (!ok) return Error::make("网络组件不支持所需的请求设置");

  CURLcode rc = api.easy_perform(c);
  if (rc != CURLE_OK) {
    failure = classify(rc);
    std::string text = errorText[0] ? std::string(errorText) : api.easy_strerror(rc);
    // The query is left out: a subscription address carries its token there.
    std::string shown = request.url.substr(0, request.url.find_first_of("?#"));
    return Error::make(request.method + " " + quote(shown) + ": " + text);
  }
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace tarvelnost
