#include "control/controller.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "util/json_limits.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr char kUnavailable[] = "核心控制接口不可用，请先执行 tarvelnost-cli start";
// A reply body larger than this is not a controller's answer.
constexpr uint64_t kMaxReplyBody = 64ull << 20;
// Replies from this size on have their memory put in place at once.
constexpr uint64_t kPrefaultFrom = 256 << 10;
// The controller is polled quickly at first, since a core answers within
// tens of milliseconds, then less often up to every 300 ms.
constexpr int kFirstPollMs = 2;
constexpr int kPollMs = 300;

// Where one request goes: the parts of an "http://host:port/path" address.
struct Target {
  std::string host;       // without brackets for IPv6
  std::string hostField;  // the Host header: host[:port] as written
  std::string port = "80";
  std::string path;       // path and query, "/" when empty
};

Error urlError(const std::string& url, const std::string& what) {
  return Error::make("parse " + quote(url) + ": " + what);
}

bool validHostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x21 || u == 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`':
    case '{': case '|': case '}': case '/': case '?': case '#':
      return false;
    default:
      return true;
  }
}

// Splits a plain-HTTP address. Only what a controller address can be is
// accepted: a host (name, IPv4 or bracketed IPv6), an optional port and a
// path; user information or another scheme is an error.
Result<Target> parseTarget(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!startsWith(toLower(url.substr(0, kScheme.size())), kScheme)) {
    return urlError(url, "unsupported protocol scheme");
  }
  std::string rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  Target t;
  t.path = end == std::string::npos ? "" : rest.substr(end);
  if (size_t hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (t.path.empty() || t.path[0] == '?') t.path = "/" + t.path;
  for (char c : t.path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return urlError(url, "invalid control character in URL");
    }
  }
  if (authority.find('@') != std::string::npos) return urlError(url, "user information is not supported");
  t.hostField = authority;

  std::optional<url::HostPort> parts = url::splitAuthority(authority);
  if (!parts) {
    size_t close = authority.find(']');
    if (close == std::string::npos) return urlError(url, "missing ']' in host");
    return urlError(url, "invalid port " + quote(authority.substr(close + 1)) + " after host");
  }
  t.host = std::string(parts->host);
  if (!startsWith(authority, "[")) {
    for (char c : t.host) {
      if (!validHostChar(c) || c == ':' || c == '[' || c == ']') {
        return urlError(url, "invalid character " + quote(std::string(1, c)) + " in host name");
      }
    }
  }
  if (!parts->port.empty()) {
    if (!url::parsePort(parts->port)) {
      return urlError(url, "invalid port " + quote(":" + std::string(parts->port)) + " after host");
    }
    t.port = std::string(parts->port);
  }
  if (t.host.empty()) return Error::make("http: no Host in request URL");
  return t;
}

// Why a request produced no reply to judge.
enum class Failure { none, noReply, body, idle };

struct Exchange {
  Failure failure = Failure::none;
  bool halted = false;  // a live stream the caller stopped: a success
  std::string detail;  // the transport's own words
  int status = 0;
  std::string body;
};

// One request over a fresh loopback connection, all of it (resolving,
// connecting, sending, the whole reply) within `timeoutMs`. Never uses a
// proxy: the controller is the core on this machine.
// Reserves room for a large reply and has the kernel put in place every
// page of it in one call, rather than taking a fault on each page as the
// body is copied in (a 3 MB /proxies reply is some 700 pages). A hint: when
// the call is not supported, the pages come one fault at a time as before.
void prefault(std::string& body, size_t length) {
  body.reserve(length);
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t begin = (reinterpret_cast<uintptr_t>(body.data()) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(body.data()) + body.capacity()) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

Exchange exchange(const Target& t, const HttpRequest& request, int timeoutMs, uint64_t maxBody,
                  const BodySink* sink, const LiveStream* live) {
  Exchange out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;

  tcp::resolver::results_type endpoints;
  boost::system::error_code addrEc;
  asio::ip::address literal = asio::ip::make_address(t.host, addrEc);
  uint16_t port = static_cast<uint16_t>(std::stoi(t.port));
  std::vector<tcp::endpoint> list;
  if (!addrEc) {
    list.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ioc);
    auto found = resolver.resolve(t.host, t.port, ec);
    if (ec) {
      out.failure = Failure::noReply;
      out.detail = "dial tcp: lookup " + t.host + ": " + ec.message();
      return out;
    }
    for (const auto& e : found) list.push_back(e.endpoint());
  }

  auto fail = [&](Failure f, const std::string& what, const beast::error_code& e) {
    out.failure = f;
    out.detail = what + ": " + (e == beast::error::timeout ? "timeout" : e.message());
  };

  // Every step (connect, write, read) runs alone on the loop with the
  // request's one deadline; its result lands in `ec`.
  auto step = [&](auto&& begin) {
    ioc.restart();
    stream.expires_at(deadline);
    begin([&](const beast::error_code& e, auto&&) { ec = e; });
    ioc.run();
  };

  // A step of a live stream: its own idle limit instead of the deadline,
  // and the caller's stop asked every kLiveStopPollMs while it waits.
  bool halted = false;
  auto liveStep = [&](auto&& begin) {
    ioc.restart();
    stream.expires_after(std::chrono::milliseconds(live->idleMs));
    bool finished = false;
    asio::steady_timer poll(ioc);
    std::function<void()> arm = [&] {
      poll.expires_after(std::chrono::milliseconds(kLiveStopPollMs));
      poll.async_wait([&](const boost::system::error_code& e) {
        if (e || finished) return;
        if (live->stopped()) {
          halted = true;
          stream.cancel();
          return;
        }
        arm();
      });
    };
    begin([&](const beast::error_code& e, auto&&) {
      ec = e;
      finished = true;
      poll.cancel();
    });
    if (live->stopped) arm();
    ioc.run();
  };
  const std::string idleDetail =
      live ? "no data from " + t.hostField + " within " + std::to_string(live->idleMs) + " ms" : "";

  step([&](auto done) { stream.async_connect(list, done); });
  if (ec) {
    fail(Failure::noReply, "dial tcp " + t.hostField, ec);
    return out;
  }

  http::verb verb = http::string_to_verb(request.method);
  http::request<http::string_body> req{verb, t.path, 11};
  req.set(http::field::host, t.hostField);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (!request.body.empty() || verb == http::verb::put || verb == http::verb::patch ||
      verb == http::verb::post) {
    req.body() = request.body;
  }
  req.prepare_payload();

  step([&](auto done) { http::async_write(stream, req, done); });
  if (ec) {
    fail(Failure::noReply, "write " + t.hostField, ec);
    return out;
  }

  // Large reads: a 3 MB /proxies reply in tens of reads, not thousands.
  beast::flat_buffer buffer;
  buffer.reserve(1 << 16);
  // The status line and header fields, for either kind of body.
  auto readHeader = [&](auto& parser) {
    parser.body_limit(maxBody);
    if (verb == http::verb::head) parser.skip(true);
    if (live) {
      liveStep([&](auto done) { http::async_read_header(stream, buffer, parser, done); });
      if (halted) return false;
      if (ec == beast::error::timeout) {
        out.failure = Failure::idle;
        out.detail = idleDetail;
        return false;
      }
    } else {
      step([&](auto done) { http::async_read_header(stream, buffer, parser, done); });
    }
    if (ec == http::error::body_limit) {
      // The header came and announced a body past the limit: a reply all
      // the same, so the address is taken.
      fail(Failure::body, "read reply body from " + t.hostField, ec);
      return false;
    }
    if (ec) {
      fail(Failure::noReply, "read " + t.hostField, ec);
      return false;
    }
    out.status = static_cast<int>(parser.get().result_int());
    return true;
  };

  if (live) {
    // Each piece goes to the caller as soon as it is read (read_some: a
    // line of a few bytes is not held back until more arrive); a reply
    // that is no success is judged by its status alone, its body unread.
    http::response_parser<http::buffer_body> parser;
    if (!readHeader(parser)) {
      out.halted = halted;
      return out;
    }
    if (out.status < 200 || out.status > 299) return out;
    constexpr size_t kPiece = 1 << 14;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    while (!parser.is_done()) {
      if (live->stopped && live->stopped()) break;
      parser.get().body().data = piece.get();
      parser.get().body().size = kPiece;
      liveStep([&](auto done) { http::async_read_some(stream, buffer, parser, done); });
      if (halted) break;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == beast::error::timeout) {
        out.failure = Failure::idle;
        out.detail = idleDetail;
        return out;
      }
      if (ec) {
        fail(Failure::body, "read reply body from " + t.hostField, ec);
        return out;
      }
      size_t got = kPiece - parser.get().body().size;
      if (got > 0 && !live->sink(std::string_view(piece.get(), got))) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
  }
  if (sink) {
    // The body goes to `sink` piece by piece as it arrives (only for a
    // success status: another reply is judged by its status alone), so a
    // large reply is never held whole.
    http::response_parser<http::buffer_body> parser;
    if (!readHeader(parser)) return out;
    const bool deliver = out.status >= 200 && out.status <= 299;
    constexpr size_t kPiece = 1 << 16;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    while (!parser.is_done()) {
      parser.get().body().data = piece.get();
      parser.get().body().size = kPiece;
      step([&](auto done) { http::async_read(stream, buffer, parser, done); });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        fail(Failure::body, "read reply body from " + t.hostField, ec);
        return out;
      }
      size_t got = kPiece - parser.get().body().size;
      if (deliver && got > 0) (*sink)(std::string_view(piece.get(), got));
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
  }
  http::response_parser<http::string_body> parser;
  if (!readHeader(parser)) return out;

  if (!parser.is_done()) {
    if (auto length = parser.content_length(); length && *length >= kPrefaultFrom &&
                                               *length <= maxBody) {
      prefault(parser.get().body(), static_cast<size_t>(*length));
    }
    step([&](auto done) { http::async_read(stream, buffer, parser, done); });
    if (ec) {
      fail(Failure::body, "read reply body from " + t.hostField, ec);
      return out;
    }
  }
  out.body = std::move(parser.get().body());
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

void setHeader(HttpRequest& request, const std::string& name, const std::string& value) {
  for (auto& [n, v] : request.headers) {
    if (toLower(n) == toLower(name)) {
      v = value;
      return;
    }
  }
  request.headers.emplace_back(name, value);
}

Error sendToController(const controllerClient& ctl, HttpRequest request, std::string* reply,
                       const BodySink* sink, uint64_t maxBody = kMaxReplyBody,
                       const LiveStream* live = nullptr) {
  setHeader(request, "Accept", "application/json");
  if (!ctl.secret.empty()) setHeader(request, "Authorization", "Bearer " + ctl.secret);

  auto target = parseTarget(request.url);
  if (!target) return target.error();
  if (http::string_to_verb(request.method) == http::verb::unknown) {
    return Error::make("net/http: invalid method " + quote(request.method));
  }

  Exchange ex;
  try {
    ex = exchange(*target, request, ctl.timeoutMs, maxBody, sink, live);
  } catch (const std::exception& e) {
    // Asio reports resource exhaustion (no descriptors, no memory) by
    // throwing; no reply came, so the core counts as unreachable.
    ex.failure = Failure::noReply;
    ex.detail = e.what();
  }
  switch (ex.failure) {
    case Failure::noReply:
      return Error::make(ErrorKind::controllerUnavailable, kUnavailable);
    case Failure::body:
      return Error::make(ex.detail);
    case Failure::idle:
      return Error::make(ErrorKind::timeout, ex.detail);
    case Failure::none:
      break;
  }
  if (ex.halted) return {};
  if (ex.status < 200 || ex.status > 299) {
    return Error::make(ErrorKind::controllerStatus,
                       "核心控制接口响应异常: HTTP " + std::to_string(ex.status), ex.status);
  }
  if (reply && !isBlank(ex.body)) *reply = std::move(ex.body);
  return {};
}

}  // namespace

std::string controllerURL(const controllerClient& ctl) { return "http://" + ctl.address; }

std::string uiURL(const controllerClient& ctl) { return controllerURL(ctl) + "/ui"; }

Error doController(const controllerClient& ctl, HttpRequest request, std::string* reply) {
  return sendToController(ctl, std::move(request), reply, nullptr);
}

Error controllerGET(const controllerClient& ctl, std::string_view path, std::string* reply) {
  HttpRequest request;
  request.method = "GET";
  request.url = controllerURL(ctl) + std::string(path);
  return doController(ctl, std::move(request), reply);
}

Error controllerGETRecord(const controllerClient& ctl, std::string_view path, std::string* reply) {
  HttpRequest request;
  request.method = "GET";
  request.url = controllerURL(ctl) + std::string(path);
  return sendToController(ctl, std::move(request), reply, nullptr, kMaxRecordReplyBody);
}

Error controllerGETStreaming(const controllerClient& ctl, std::string_view path, const BodySink& sink) {
  HttpRequest request;
  request.method = "GET";
  request.url = controllerURL(ctl) + std::string(path);
  return sendToController(ctl, std::move(request), nullptr, &sink);
}

Error controllerGETLive(const controllerClient& ctl, std::string_view path, const LiveStream& live) {
  HttpRequest request;
  request.method = "GET";
  request.url = controllerURL(ctl) + std::string(path);
  // An endless body has no size limit: the caller keeps no more than a
  // line of it.
  return sendToController(ctl, std::move(request), nullptr, nullptr, UINT64_MAX, &live);
}

Error controllerJSON(const controllerClient& ctl, std::string_view method, std::string_view path,
                     const nlohmann::json& body, std::string* reply) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = controllerURL(ctl) + std::string(path);
  try {
    request.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::make(std::string("json: ") + e.what());
  }
  request.headers.emplace_back("Content-Type", "application/json");
  return doController(ctl, std::move(request), reply);
}

Error waitController(const controllerClient& ctl, int limitMs) {
  return waitController(ctl, limitMs, nullptr);
}

Error waitController(const controllerClient& ctl, int limitMs,
                     const std::function<bool()>& stillRunning) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  int pollMs = kFirstPollMs;
  while (Clock::now() < deadline) {
    if (stillRunning && !stillRunning()) return Error::make(ErrorKind::coreExited, "core exited");
    std::string body;
    if (!controllerGETRecord(ctl, "/version", &body)) {
      // The reply must decode as an object, as the core's version record
      // does; anything else on the address is not the core's controller.
      if (trimSpace(body).empty()) return {};
      if (!checkJSONLimits(body) &&
          nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false).is_object()) {
        return {};
      }
    }
    sys().sleepMs(pollMs);
    pollMs = std::min(kPollMs, pollMs + (pollMs + 3) / 4);
  }
  return Error::make(ErrorKind::timeout, "controller timeout");
}

Error controllerPUT(const controllerClient& ctl, std::string_view path, const nlohmann::json& body) {
  return controllerJSON(ctl, "PUT", path, body);
}

Error controllerPATCH(const controllerClient& ctl, std::string_view path, const nlohmann::json& body) {
  return controllerJSON(ctl, "PATCH", path, body);
}

}  // namespace tarvelnost
