// The core's REST controller: plain HTTP with JSON bodies on loopback,
// within the client's time limit and never through a proxy.
#ifndef TARVELNOST_CONTROL_CONTROLLER_H_
#define TARVELNOST_CONTROL_CONTROLLER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"
#include "util/http_message.h"
#include "util/url.h"

namespace tarvelnost {

// Where the core's controller answers and how it is reached: a value built
// by the caller from the record and the invocation's time limit.
struct controllerClient {
  std::string address;  // host:port, as the record's Controller
  std::string secret;   // sent as a Bearer token when not empty
  int timeoutMs = 0;    // the overall limit of one request
};

// "http://" + Controller.
std::string controllerURL(const controllerClient& ctl);
// controllerURL + "/ui".
std::string uiURL(const controllerClient& ctl);
// Escapes one path segment (a group or node name) for a request path.
using url::escapePathSegment;

// GET controllerURL + path. On success `reply` (when given) holds the body
// as received (callers parse what they need with the parser they prefer).
Error controllerGET(const controllerClient& ctl, std::string_view path, std::string* reply = nullptr);
// The largest body of the controller's short records (/version, /configs:
// a few hundred bytes); a larger reply is not the core's.
inline constexpr uint64_t kMaxRecordReplyBody = 64 << 10;
// controllerGET for a short record: a body above kMaxRecordReplyBody is an
// error ("read reply body from host:port: body limit exceeded") and is not
// kept.
Error controllerGETRecord(const controllerClient& ctl, std::string_view path,
                          std::string* reply = nullptr);
// Receives a reply body piece by piece, in order, as it arrives.
using BodySink = std::function<void(std::string_view piece)>;
// controllerGET that hands the body of a success reply to `sink` as it
// arrives instead of keeping it (the same errors; a body that is blank is
// handed over as well).
Error controllerGETStreaming(const controllerClient& ctl, std::string_view path, const BodySink& sink);
// A reply read for as long as the caller wants it (GET /traffic writes a
// line a second until the client goes away).
struct LiveStream {
  // The request's overall limit does not apply: instead the reply's header
  // and every later piece must come within this many milliseconds of the
  // one before.
  int idleMs = 5000;
  // Receives the body piece by piece as it arrives; false ends the stream
  // (a success).
  std::function<bool(std::string_view piece)> sink;
  // Asked every kLiveStopPollMs while waiting; true ends the stream at once
  // (a success). May be empty.
  std::function<bool()> stopped;
};
inline constexpr int kLiveStopPollMs = 50;
// GET `path` as a live stream: connecting and sending within the client's
// limit, then as `live` says. Errors: those of controllerGET (a status
// outside 200..299 is judged by its header alone); no header, or no piece
// within `live.idleMs`: "no data from host:port within N ms"
// (ErrorKind::timeout). The end of the body is a success: the caller
// knows whether it expected one.
Error controllerGETLive(const controllerClient& ctl, std::string_view path, const LiveStream& live);
// Sends `body` as compact JSON with Content-Type application/json.
Error controllerJSON(const controllerClient& ctl, std::string_view method, std::string_view path,
                     const nlohmann::json& body, std::string* reply = nullptr);
// Sets Accept ("application/json") and, with a non-empty Secret,
// Authorization ("Bearer " + Secret) on `request`, sends it within the
// invocation's time limit and judges the reply: no reply at all gives
// "核心控制接口不可用，请先执行 tarvelnost-cli start" (ErrorKind::controllerUnavailable:
// nothing listens on the address); a status outside 200..299 gives
// "核心控制接口响应异常: HTTP %d" (ErrorKind::controllerStatus, the status as its
// code); an address that is not a valid URL or
// a body that cannot be read is returned as it is. On success `reply` gets
// the body unless it is empty or white space (then it stays untouched).
Error doController(const controllerClient& ctl, HttpRequest request, std::string* reply = nullptr);

// Polls GET /version (often at first, backing off to every 300 ms) until it answers with an object (or an
// empty body) or `limitMs` has passed ("controller timeout", ErrorKind::timeout).
Error waitController(const controllerClient& ctl, int limitMs);

// The same, giving up at once ("core exited", ErrorKind::coreExited) when
// `stillRunning` says the process that should answer is gone: it will never
// answer, and another program on the address must not be taken for it.
Error waitController(const controllerClient& ctl, int limitMs,
                     const std::function<bool()>& stillRunning);

Error controllerPUT(const controllerClient& ctl, std::string_view path, const nlohmann::json& body);
Error controllerPATCH(const controllerClient& ctl, std::string_view path, const nlohmann::json& body);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_CONTROLLER_H_
