// The least a refresh can cost in memory with libcurl: a program that does
// nothing but load the library the way the program does (dlopen, global
// initialisation) and fetch one address, its body discarded. Its peak
// resident memory, set beside `update`'s, shows what of a small refresh is
// the network library's own.
//
//   curl_floor_bench URL
#include <dlfcn.h>

#include <cstdio>

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "provider/http_transport.h"

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

template <typename Fn>
Fn bind(void* lib, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(lib, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: curl_floor_bench URL\n");
    return 2;
  }
  void* lib = ::dlopen(tarvelnost::kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  auto init = bind<CURLcode (*)(long)>(lib, "curl_global_init");
  auto easyInit = bind<CURL* (*)()>(lib, "curl_easy_init");
  auto setopt = bind<CURLcode (*)(CURL*, CURLoption, ...)>(lib, "curl_easy_setopt");
  auto perform = bind<CURLcode (*)(CURL*)>(lib, "curl_easy_perform");
  if (!init || !easyInit || !setopt || !perform || init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL* easy = easyInit();
  if (!easy) return 1;
  setopt(easy, CURLOPT_URL, argv[1]);
  setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  CURLcode rc = perform(easy);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "transfer failed: %d\n", static_cast<int>(rc));
    return 1;
  }
  return 0;
}
