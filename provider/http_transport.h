// HTTP transfers over libcurl. The library is loaded with dlopen on the
// first transfer, so commands that never contact the provider start without
// it; nothing outside this module sees a libcurl type or call.
#ifndef TARVELNOST_PROVIDER_HTTP_TRANSPORT_H_
#define TARVELNOST_PROVIDER_HTTP_TRANSPORT_H_

#include <string>
#include <string_view>

#include "provider/api_client.h"
#include "util/error.h"

namespace tarvelnost {

// The shared library the transfers use.
inline constexpr char kCurlLibrary[] = "libcurl.so.4";

// The class of a failed transfer, decided from libcurl's error code.
enum class NetworkFailure {
  timeout,         // the overall limit ran out (connect, TLS, reply or body)
  nameResolution,  // a host or proxy name could not be resolved
  tooLarge,        // the reply body passed the request's limit
  other,           // anything else: refused, TLS, protocol, redirects...
};

// Whether a redirect from address `from` to `to` is followed: never from
// https to anything else, and for a request that carries a secret (a
// password, an Authorization field) only within the same scheme, host and
// port.
bool redirectAllowed(std::string_view from, std::string_view to, bool carriesSecret);

// The error of a reply body past `limit` bytes.
Error bodyTooLargeError(size_t limit);

// Loads `library` and resolves the functions used, or explains in Chinese
// why it cannot be used. The default library is loaded once per process.
Error loadCurlLibrary(const std::string& library = kCurlLibrary);

// Unloads the default library and the libraries it brought in, which are
// several MiB of the process's memory, when no transfer is under way and
// the process runs no other thread; the next transfer loads it again. For
// a command whose remaining work is long and needs no network.
void releaseCurlLibrary();

// Sends `request` and reads the whole reply: an overall limit of
// `timeoutMs`, at most 10 redirects over http or https only, TLS verified
// against the system's trust store, proxies from the environment except for
// loopback hosts (HTTP_PROXY in upper case too, unless REQUEST_METHOD is
// set). A redirect from https to http is not followed, nor one to another
// origin for a request with a password or an Authorization field: the
// redirect itself is then the reply. A body past `request.maxBody` fails.
// On a transport failure the error carries libcurl's own text and
// `failure` its class; any HTTP status is a reply.
Result<HttpResponse> transfer(const HttpRequest& request, int timeoutMs,
                              NetworkFailure& failure);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_HTTP_TRANSPORT_H_
