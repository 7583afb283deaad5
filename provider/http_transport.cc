#include "provider/http_transport.h"

#include <dlfcn.h>

// Only the constants and types of the headers are used: every function is
// resolved at run time from the loaded library.
#define CURL_DISABLE_TYPECHECK 1
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "util/strings.h"
#include "util/system.h"
#include "util/url.h"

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
  void (*global_cleanup)();
  void* handle;
};

// A library that cannot be used stays loaded: it is not known what state
// it holds.
Result<CurlApi> openCurl(const std::string& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Error::wrap("无法加载网络组件 " + library + "，请先安装 libcurl4（例如 sudo apt install libcurl4）",
                       Error::make(why ? why : "dlopen failed"));
  }
  CurlApi api{};
  api.handle = handle;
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
  bind(api.global_cleanup, "curl_global_cleanup");
  if (missing) return Error::make("网络组件 " + library + " 版本不兼容，缺少所需函数");
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error::make(std::string("网络组件初始化失败: ") + api.easy_strerror(rc));
  }
  return api;
}

// The process-wide library, loaded on the first transfer and again on the
// first one after releaseCurlLibrary. A plain pointer: a global with a
// destructor would cost every command a call at exit.
Result<CurlApi>* loadedCurl = nullptr;

const Result<CurlApi>& defaultCurl() {
  if (!loadedCurl) loadedCurl = new Result<CurlApi>(openCurl(kCurlLibrary));
  return *loadedCurl;
}

// Whether this process runs one thread only. A transfer that ended while
// a name was still being resolved leaves libcurl's resolver thread running
// in the library's code.
bool singleThreaded() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  int count = 0;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count == 1;
}

struct EasyDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct ListDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// Collects the body up to its limit; past it the transfer is aborted.
struct BodySink {
  std::string* body;
  size_t limit;
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  bool overflowed = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (n > sink->limit - sink->body->size()) {
    sink->overflowed = true;
    return 0;  // aborts the transfer with a write error
  }
  try {
    // A declared length sizes the buffer once: a body of megabytes is
    // then never copied into a larger one as it grows.
    if (sink->body->empty() && sink->api) {
      curl_off_t declared = -1;
      if (sink->api->easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
              CURLE_OK &&
          declared > 0 && static_cast<uint64_t>(declared) <= sink->limit) {
        sink->body->reserve(static_cast<size_t>(declared));
      }
    }
    sink->body->append(data, n);
    return n;
  } catch (...) {
    return 0;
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

// Whether a redirect from `from` to `to` may be followed.
bool mayFollow(const url::Origin& from, const url::Origin& to, bool carriesSecret) {
  if (from.scheme == "https" && to.scheme != "https") return false;
  return !carriesSecret || from == to;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

bool redirectAllowed(std::string_view from, std::string_view to, bool carriesSecret) {
  return mayFollow(url::originOf(from), url::originOf(to), carriesSecret);
}

Error bodyTooLargeError(size_t limit) {
  return Error::make("服务器响应内容超过 " + std::to_string(limit >> 20) + " MiB 上限，已中止");
}

Error loadCurlLibrary(const std::string& library) {
  if (library == kCurlLibrary) return defaultCurl() ? Error() : defaultCurl().error();
  auto api = openCurl(library);
  return api ? Error() : api.error();
}

void releaseCurlLibrary() {
  if (!loadedCurl || !*loadedCurl || !singleThreaded()) return;
  const CurlApi& api = **loadedCurl;
  api.global_cleanup();
  ::dlclose(api.handle);
  delete loadedCurl;
  loadedCurl = nullptr;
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
  bool hasAuthorization = false;
  for (const auto& [name, value] : request.headers) {
    // A CR or LF would start a field of the peer's choosing.
    if (!safeHeaderValue(name) || !safeHeaderValue(value)) {
      return Error::make("请求头 " + quote(name) + " 含有控制字符，已拒绝发送");
    }
    if (toLower(name) == "authorization") hasAuthorization = true;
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
  BodySink sink{&response.body, request.maxBody, &api, c};
  char errorText[CURL_ERROR_SIZE] = {0};

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (api.easy_setopt(c, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_ERRORBUFFER, errorText);
  // Redirects are followed here, hop by hop, so that each can be judged.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOPROXY, noProxy.c_str());
  set(CURLOPT_HTTPHEADER, headerList.get());
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&response.headers));
  // A declared length past the limit fails before any of the body comes.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBody));
  if (!ok) return Error::make("网络组件不支持所需的请求设置");

  // Only http and https, for the first address and for every redirect: a
  // redirect to file:, ftp: or any other scheme is refused.
  if (api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    // Libraries before 7.85 know only the bit-mask form.
    long mask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    if (api.easy_setopt(c, CURLOPT_PROTOCOLS, mask) != CURLE_OK) {
      return Error::make("网络组件不支持限制重定向协议");
    }
  }

  // libcurl reads only the lower-case http_proxy for http:// addresses;
  // the upper-case name counts too, and wins over it, except
  // in a CGI program, where a client's "Proxy:" request field arrives as
  // HTTP_PROXY.
  std::string upperHTTPProxy;
  if (!sys().getenv("REQUEST_METHOD")) upperHTTPProxy = trimSpace(envOr("HTTP_PROXY"));

  // The method as it is sent on each hop: 301, 302 and 303 turn a request
  // with a body into a GET, as browsers do; 307 and 308 keep it.
  std::string method = request.method;
  bool withBody = true;
  const bool carriesSecret = request.carriesPassword || hasAuthorization;
  std::string url = request.url;
  constexpr int kMaxRedirects = 10;
  // One overall limit for the request and all its redirects.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int hop = 0;; ++hop) {
    response.headers.clear();
    response.body.clear();
    errorText[0] = '\0';
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(left > 0 ? left : 1));
    set(CURLOPT_URL, url.c_str());
    bool httpURL = toLower(url.substr(0, 7)) == "http://";
    set(CURLOPT_PROXY, httpURL && !upperHTTPProxy.empty() ? upperHTTPProxy.c_str()
                                                          : static_cast<const char*>(nullptr));
    if (method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
      set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    } else if (method == "POST") {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.c_str());
    } else if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
      if (withBody && !request.body.empty()) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, request.body.c_str());
      }
    }
    if (!ok) return Error::make("网络组件不支持所需的请求设置");

    CURLcode rc = api.easy_perform(c);
    // The query is left out of errors: a subscription address carries its
    // token there.
    std::string shown = request.url.substr(0, request.url.find_first_of("?#"));
    if (rc != CURLE_OK) {
      if (sink.overflowed || rc == CURLE_FILESIZE_EXCEEDED) {
        failure = NetworkFailure::tooLarge;
        return Error::wrap(request.method + " " + quote(shown), bodyTooLargeError(request.maxBody));
      }
      failure = classify(rc);
      std::string text = errorText[0] ? std::string(errorText) : api.easy_strerror(rc);
      return Error::make(request.method + " " + quote(shown) + ": " + text);
    }
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* location = nullptr;
    if (!isRedirect(status) || api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        !location || !*location) {
      return response;
    }
    std::string next = location;
    if (!redirectAllowed(url, next, carriesSecret)) return response;
    if (hop == kMaxRedirects) {
      return Error::make(request.method + " " + quote(shown) + ": Maximum (" +
                         std::to_string(kMaxRedirects) + ") redirects followed");
    }
    std::string scheme = toLower(next.substr(0, next.find(':')));
    if (scheme != "http" && scheme != "https") {
      return Error::make(request.method + " " + quote(shown) + ": Protocol \"" + scheme +
                         "\" not supported");
    }
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      withBody = false;
    }
    url = std::move(next);
  }
}

}  // namespace tarvelnost
