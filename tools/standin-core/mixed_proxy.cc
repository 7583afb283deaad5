/*
 * A proxy on a loopback port that accepts SOCKS5 and HTTP proxy connections, asks the Router where
 * each destination should go, dials it and relays bytes both ways. Each accepted socket becomes a
 * shared Tunnel that acceptLoop files by id as a weak_ptr in State::tunnels. serve picks the
 * protocol, dial lists the tunnel, and relay hands its ownership to two pump coroutines; the
 * Tunnel destructor removes the entry. All socket work runs on one io_context thread started by
 * the first listen. The other public calls post work to that thread, or read atomics and the map
 * under State::mu.
 */
#include "tools/standin-core/mixed_proxy.h"

// <utility> before Asio: Boost 1.74's awaitable.hpp uses std::exchange
// without including it.
#include <utility>

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <future>
#include <random>

#include <unistd.h>

#include "util/strings.h"
#include "util/url.h"

namespace standin {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using nlohmann::json;

// serveHTTP answers 431 once its buffer passes this size without a blank line. The check runs
// before each read, which can add up to 4096 bytes, so the buffer may slightly exceed it.
constexpr size_t kMaxRequestHead = 64 * 1024;

// gmtime_r gives UTC fields, with tm_year counted from 1900 and tm_mon from zero, hence the +1900
// and +1. The fraction is the epoch count in nanoseconds modulo one second, printed as nine
// digits.
std::string nowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return buf;
}

// The generator is static and shared, so the mutex serializes every draw. The top three groups
// (8-4-4 hex digits) come from hi, and the last two (4-12) from lo.
std::string newId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  uint64_t hi = rng(), lo = rng();
  // The third group is hi's low 16 bits, so bits 12–15 are its first hex digit, which becomes 4.
  hi = (hi & ~0xF000ull) | 0x4000ull;                  // version 4
  // The top two bits of lo become binary 10, so the fourth group always starts with 8, 9, a or b.
  lo = (lo & ~(3ull << 62)) | (2ull << 62);            // RFC 4122 variant
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(hi >> 32),
                static_cast<unsigned long long>((hi >> 16) & 0xFFFF), static_cast<unsigned long long>(hi & 0xFFFF),
                static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, uint16_t port) {
  // Any colon is taken as an IPv6 literal: "::1" with 8080 gives "[::1]:8080", while "example.com"
  // gives "example.com:8080".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits "host:port" or "[v6]:port"; `defaultPort` when no port is given.
bool splitTarget(const std::string& authority, uint16_t defaultPort, std::string& host, uint16_t& port) {
  // host is written before the port is checked, so it may be set even when false is returned.
  auto parts = tarvelnost::url::splitAuthority(authority);
  if (!parts || parts->host.empty()) return false;
  host = std::string(parts->host);
  // With no port, defaultPort 0 means a port was required: CONNECT passes 0, absolute-form
  // requests pass 80.
  if (parts->port.empty()) {
    port = defaultPort;
    return defaultPort != 0;
  }
  auto p = tarvelnost::parseDecimal(std::string(parts->port));
  // Accepts only 1..65535, and refuses a leading sign even where parseDecimal would take it.
  if (!p || *p <= 0 || *p > 65535 || parts->port[0] == '+' || parts->port[0] == '-') return false;
  port = static_cast<uint16_t>(*p);
  return true;
}

// Go's wording of a socket error: "connect: connection refused".
std::string goError(const char* op, const boost::system::error_code& ec) {
  std::string m = ec.message();
  // Only the first character is lowered; an empty message yields just "op: ".
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return std::string(op) + ": " + m;
}

// One chain is shown as itself; several show the last with the first in brackets, so {"A","B","C"}
// gives "C[A]" and middle entries are dropped.
std::string chainText(const std::vector<std::string>& chains) {
  if (chains.empty()) return "";
  if (chains.size() == 1) return chains.front();
  return chains.back() + "[" + chains.front() + "]";
}

}  // namespace

// One accepted connection, from the handshake to its end; the two relay
// directions share it, and its end takes it off the list.
struct MixedProxy::Tunnel {
  // remote is built on the client's executor, so both sockets and both pumps run on the same
  // io_context.
  Tunnel(State* s, tcp::socket c) : state(s), client(std::move(c)), remote(client.get_executor()) {}
  ~Tunnel();

  // Errors are ignored; closing cancels pending reads and writes on both sockets, which ends both
  // pumps or a waiting handshake.
  void close() {
    boost::system::error_code ec;
    client.close(ec);
    remote.close(ec);
  }

  State* state;  // outlives every tunnel: the I/O context inside it ends them
  // Key of this tunnel in State::tunnels, and the id that connections() reports and close() takes.
  std::string id = newId();
  tcp::socket client;
  tcp::socket remote;
  // Established: GET /connections shows it. Set on the I/O thread once
  // the tunnel's fields are final, read on the controller's.
  std::atomic<bool> listed{false};
  std::string type;     // "HTTP", "HTTPS" (CONNECT) or "Socks5"
  std::string host;     // the destination as the client named it
  uint16_t port = 0;
  std::string source;   // "127.0.0.1:54321"
  // Filled by dial from the connected socket's peer address.
  std::string remoteIP;
  Route route;
  // Set by dial just before the tunnel is listed.
  std::string start;
  // Written by pump on the I/O thread and read by connections() from other threads, hence atomic.
  std::atomic<uint64_t> upload{0}, download{0};
};

struct MixedProxy::State {
  Router router;
  Logger log;
  // Guards the tunnels map, and is held while dial sets listed.
  mutable std::mutex mu;
  // Weak entries do not keep tunnels alive; each tunnel's destructor erases its own entry.
  std::map<std::string, std::weak_ptr<Tunnel>> tunnels;  // every tunnel alive, by id
  // Cumulative over every tunnel, including ones that have already ended.
  std::atomic<uint64_t> uploadTotal{0}, downloadTotal{0};
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> acceptor;  // shared with its accept loop

  // Runs `f` with every tunnel still alive, on the I/O thread.
  void forEachTunnel(const std::function<void(Tunnel&)>& f) {
    // Strong references are copied under the lock and f runs after it is released. alive is
    // destroyed later still, so a tunnel whose last reference is here can take mu in its
    // destructor without self-deadlock.
    std::vector<std::shared_ptr<Tunnel>> alive;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [id, weak] : tunnels) {
        if (auto t = weak.lock()) alive.push_back(std::move(t));
      }
    }
    for (auto& t : alive) f(*t);
  }
};

// Runs when the last shared_ptr goes, usually as the second pump ends. It takes mu, so no thread
// may drop a tunnel's last reference while holding mu.
MixedProxy::Tunnel::~Tunnel() {
  std::lock_guard<std::mutex> lock(state->mu);
  state->tunnels.erase(id);
}

namespace {

using Tunnel = MixedProxy::Tunnel;

// Reads from the client until `buf` holds at least `n` bytes.
awaitable<void> readAtLeast(tcp::socket& s, std::string& buf, size_t n) {
  // Reads in chunks of up to 4096 bytes, so buf can exceed n; the surplus stays for the caller.
  // Failures and end of stream throw system_error, which serve catches.
  while (buf.size() < n) {
    std::array<char, 4096> chunk;
    size_t got = co_await s.async_read_some(asio::buffer(chunk), use_awaitable);
    buf.append(chunk.data(), got);
  }
}

// Copies one direction until it ends; the end of the stream is passed on as
// a half-close, an error ends both directions.
awaitable<void> pump(std::shared_ptr<Tunnel> t, bool up) {
  tcp::socket& from = up ? t->client : t->remote;
  tcp::socket& to = up ? t->remote : t->client;
  std::atomic<uint64_t>& counter = up ? t->upload : t->download;
  std::atomic<uint64_t>& total = up ? t->state->uploadTotal : t->state->downloadTotal;
  std::array<char, 32 * 1024> data;
  boost::system::error_code ec;
  for (;;) {
    size_t n = co_await from.async_read_some(asio::buffer(data), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(to, asio::buffer(data.data(), n), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    // Bytes are counted only after the write has succeeded.
    counter += n;
    total += n;
  }
  // On end of stream only the send side of the other socket is shut, so the opposite direction
  // keeps running. Any other error, including the cancellation caused by close, closes both
  // sockets and ends the other pump too.
  if (ec == asio::error::eof) {
    to.shutdown(tcp::socket::shutdown_send, ec);
  } else {
    t->close();
  }
}

// Connects to the destination and lists the tunnel; false (with the reason
// logged) when the destination cannot be reached or a rule rejects it.
awaitable<bool> dial(std::shared_ptr<Tunnel> t, boost::system::error_code& ec) {
  auto& st = *t->state;
  // The Route decides reject, chains and the rule reported in logs and in connections().
  t->route = st.router(t->host, t->port);
  std::string from = t->source + " --> " + joinHostPort(t->host, t->port);
  std::string using_ = chainText(t->route.chains);
  // E.g. rule "DOMAIN" with payload "example.com" gives "DOMAIN(example.com)"; an empty payload
  // gives just the rule.
  std::string match = t->route.rule.empty()
                          ? ""
                          : t->route.rule + (t->route.payload.empty() ? "" : "(" + t->route.payload + ")");
  if (t->route.reject) {
    st.log("info", "[TCP] " + from + " match " + match + " using " + using_);
    // A rejection is reported as connection_refused, which serveSocks turns into reply code 0x05.
    ec = asio::error::connection_refused;
    co_return false;
  }
  tcp::resolver resolver(t->client.get_executor());
  auto results = co_await resolver.async_resolve(t->host, std::to_string(t->port),
                                                 asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    // async_connect tries the resolved endpoints in turn until one connects.
    co_await asio::async_connect(t->remote, results, asio::redirect_error(use_awaitable, ec));
  }
  if (ec) {
    st.log("warning", "[TCP] dial " + (t->route.chains.empty() ? "DIRECT" : t->route.chains.back()) +
                          (match.empty() ? "" : " (match " + match + ")") + " " + from + " error: " +
                          goError(results.empty() ? "lookup" : "connect", ec));
    co_return false;
  }
  t->remoteIP = t->remote.remote_endpoint(ec).address().to_string();
  if (!t->route.rule.empty()) {
    st.log("info", "[TCP] " + from + " match " + match + " using " + using_);
  } else {
    st.log("info", "[TCP] " + from + " using " + using_);
  }
  t->start = nowRFC3339();
  // Setting listed under mu, after start and remoteIP are written, orders it with connections()'
  // snapshot of the map.
  std::lock_guard<std::mutex> lock(st.mu);
  t->listed = true;
  co_return true;
}

// Returns at once; once the handshake coroutine ends, the two pumps are the tunnel's only owners.
void relay(std::shared_ptr<Tunnel> t) {
  auto ex = t->client.get_executor();
  asio::co_spawn(ex, pump(t, true), asio::detached);
  asio::co_spawn(ex, pump(t, false), asio::detached);
}

// SOCKS5 without authentication: CONNECT to an IPv4 or IPv6 address or a
// domain name (RFC 1928).
awaitable<void> serveSocks(std::shared_ptr<Tunnel> t, std::string buf) {
  // buf arrives holding at least the version byte. The greeting is VER, NMETHODS and that many
  // method bytes.
  co_await readAtLeast(t->client, buf, 2);
  size_t methods = static_cast<unsigned char>(buf[1]);
  co_await readAtLeast(t->client, buf, 2 + methods);
  // No-auth is chosen when method 0x00 is among those offered; otherwise 0xFF is sent and the
  // tunnel is dropped.
  bool noAuth = buf.substr(2, methods).find('\0') != std::string::npos;
  const unsigned char choice[2] = {5, static_cast<unsigned char>(noAuth ? 0x00 : 0xFF)};
  co_await asio::async_write(t->client, asio::buffer(choice), use_awaitable);
  if (!noAuth) co_return;
  // Drops the greeting so the request starts at index 0; request bytes already read stay in buf.
  buf.erase(0, 2 + methods);

  auto fail = [&](unsigned char code) -> awaitable<void> {
    const unsigned char reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(t->client, asio::buffer(reply), use_awaitable);
  };
  // Five bytes cover VER, CMD, RSV, ATYP and the first address byte, which is the name length when
  // ATYP is 3.
  co_await readAtLeast(t->client, buf, 5);
  unsigned char cmd = static_cast<unsigned char>(buf[1]);
  unsigned char atyp = static_cast<unsigned char>(buf[3]);
  // ATYP 1 needs 4 bytes, 4 needs 16, and 3 needs the length byte plus the name (length 11 gives
  // 12). Anything else yields 0, meaning unsupported.
  size_t addrLen = atyp == 1 ? 4 : atyp == 4 ? 16 : atyp == 3 ? 1 + static_cast<unsigned char>(buf[4]) : 0;
  if (buf[0] != 5 || addrLen == 0) co_return co_await fail(0x08);  // address type not supported
  // The whole request is 4 header bytes, the address and 2 port bytes, e.g. 10 bytes for IPv4.
  co_await readAtLeast(t->client, buf, 4 + addrLen + 2);
  if (atyp == 3) {
    // Starts at index 5 to skip the length byte.
    t->host = buf.substr(5, addrLen - 1);
  } else if (atyp == 1) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(buf.begin() + 4, 4, b.begin());
    t->host = asio::ip::address_v4(b).to_string();
  } else {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(buf.begin() + 4, 16, b.begin());
    t->host = asio::ip::address_v6(b).to_string();
  }
  // The port is big-endian: bytes 0x1F 0x90 give 8080.
  t->port = static_cast<uint16_t>(static_cast<unsigned char>(buf[4 + addrLen]) << 8 |
                                  static_cast<unsigned char>(buf[5 + addrLen]));
  buf.erase(0, 4 + addrLen + 2);
  // Only CONNECT (1) is served; other commands get 0x07 after the full request has been read.
  if (cmd != 1) co_return co_await fail(0x07);  // command not supported
  t->type = "Socks5";

  boost::system::error_code ec;
  if (!co_await dial(t, ec)) {
    // Refused or rejected maps to 0x05, host unreachable or not found to 0x04, network unreachable
    // to 0x03, and anything else to general failure 0x01.
    unsigned char code = 0x01;
    if (ec == asio::error::connection_refused) code = 0x05;
    if (ec == asio::error::host_unreachable || ec == asio::error::host_not_found) code = 0x04;
    if (ec == asio::error::network_unreachable) code = 0x03;
    co_return co_await fail(code);
  }
  // The success reply carries the outgoing socket's local address and port, with ATYP 4 or 1 by
  // address family and the port big-endian.
  tcp::endpoint bound = t->remote.local_endpoint(ec);
  std::string reply = {5, 0, 0};
  if (bound.address().is_v6()) {
    reply.push_back(4);
    auto b = bound.address().to_v6().to_bytes();
    reply.append(b.begin(), b.end());
  } else {
    reply.push_back(1);
    auto b = bound.address().to_v4().to_bytes();
    reply.append(b.begin(), b.end());
  }
  reply.push_back(static_cast<char>(bound.port() >> 8));
  reply.push_back(static_cast<char>(bound.port() & 0xFF));
  co_await asio::async_write(t->client, asio::buffer(reply), use_awaitable);
  // Bytes the client sent right after its request go out first and count as upload, so relay
  // starts with nothing pending.
  if (!buf.empty()) {
    co_await asio::async_write(t->remote, asio::buffer(buf), use_awaitable);
    t->upload += buf.size();
    t->state->uploadTotal += buf.size();
  }
  relay(t);
}

// Fixed reply with no body; the calling coroutine returns after it, releasing the tunnel.
awaitable<void> httpError(Tunnel& t, const std::string& status) {
  std::string reply = "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  co_await asio::async_write(t.client, asio::buffer(reply), use_awaitable);
}

// An HTTP proxy request: CONNECT host:port opens a tunnel; an absolute-form
// request ("GET http://host/path") is sent on in origin form with
// "Connection: close", so that the answer ends the connection and the rest
// is a plain relay.
awaitable<void> serveHTTP(std::shared_ptr<Tunnel> t, std::string buf) {
  size_t end = std::string::npos;
  // Each round reads at least one more byte until the blank line appears. The size check precedes
  // the read, so a head finished within the limit is accepted.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxRequestHead) co_return co_await httpError(*t, "431 Request Header Fields Too Large");
    co_await readAtLeast(t->client, buf, buf.size() + 1);
  }
  // head keeps the CRLF of its last header line, so every header in the loop below ends in "\r\n".
  // rest holds any body or early bytes after the blank line.
  std::string head = buf.substr(0, end + 2);
  std::string rest = buf.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) co_return co_await httpError(*t, "400 Bad Request");
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);

  std::string forward;  // what goes to the destination before the relay
  if (method == "CONNECT") {
    // Default port 0 makes a port mandatory for CONNECT.
    if (!splitTarget(target, 0, t->host, t->port)) co_return co_await httpError(*t, "400 Bad Request");
    t->type = "HTTPS";
  } else {
    if (tarvelnost::toLower(target.substr(0, 7)) != "http://") co_return co_await httpError(*t, "400 Bad Request");
    size_t slash = target.find('/', 7);
    std::string authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (!splitTarget(authority, 80, t->host, t->port)) co_return co_await httpError(*t, "400 Bad Request");
    t->type = "HTTP";
    // Origin form keeps the path from the first slash on, or "/" when there is none, e.g. "GET /a
    // HTTP/1.1".
    forward = method + " " + (slash == std::string::npos ? "/" : target.substr(slash)) + " " + version + "\r\n";
    bool hasHost = false;
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      std::string header = head.substr(pos, next - pos);
      pos = next + 2;
      // The name is the lowercased text before the first colon, or the whole line if there is
      // none. The listed hop-by-hop and proxy headers are dropped.
      std::string name = tarvelnost::toLower(header.substr(0, header.find(':')));
      if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
          name == "keep-alive") {
        continue;
      }
      if (name == "host") hasHost = true;
      forward += header + "\r\n";
    }
    // The Host header comes from the authority, without userinfo, when the client sent none.
    if (!hasHost) forward += "Host: " + authority + "\r\n";
    forward += "Connection: close\r\n\r\n";
  }
  boost::system::error_code ec;
  // dial has already logged the reason.
  if (!co_await dial(t, ec)) co_return co_await httpError(*t, "502 Bad Gateway");
  if (method == "CONNECT") {
    // CONNECT is acknowledged only after the dial succeeds; its forward is empty, so only bytes
    // sent after the head, if any, go on.
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(t->client, asio::buffer(ok), use_awaitable);
  }
  forward += rest;
  if (!forward.empty()) {
    co_await asio::async_write(t->remote, asio::buffer(forward), use_awaitable);
    t->upload += forward.size();
    t->state->uploadTotal += forward.size();
  }
  relay(t);
}

// The first byte tells the protocols apart: 5 is the SOCKS version.
awaitable<void> serve(std::shared_ptr<Tunnel> t) {
  try {
    std::string buf;
    co_await readAtLeast(t->client, buf, 1);
    // Any first byte other than 5 is parsed as HTTP.
    if (buf[0] == 5) {
      co_await serveSocks(t, std::move(buf));
    } else {
      co_await serveHTTP(t, std::move(buf));
    }
  } catch (const boost::system::system_error&) {
    t->close();  // the client went away during the handshake
  }
}

// The shared_ptr keeps the acceptor alive while this loop waits, even after listen or stop reset
// State::acceptor. Closing it aborts the accept and ends the loop; other accept errors are
// skipped.
awaitable<void> acceptLoop(MixedProxy::State* st, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    auto t = std::make_shared<Tunnel>(st, std::move(socket));
    auto peer = t->client.remote_endpoint(ec);
    t->source = joinHostPort(peer.address().to_string(), peer.port());
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // Registered before the handshake, so stop, closeAll and close reach it early; connections()
      // still skips it until dial lists it.
      st->tunnels[t->id] = t;
    }
    asio::co_spawn(st->io, serve(std::move(t)), asio::detached);
  }
}

}  // namespace

// State lives on the heap and Tunnels keep a raw pointer to it; no thread runs until listen.
MixedProxy::MixedProxy(Router router, Logger logger) : state_(std::make_unique<State>()) {
  state_->router = std::move(router);
  state_->log = std::move(logger);
}

MixedProxy::~MixedProxy() { stop(); }

// listenMu_ serializes callers. The first call opens on the caller's thread, then starts the I/O
// thread. Later calls post the work and block on the future, so they must not run on the I/O
// thread.
bool MixedProxy::listen(int port, std::string& error) {
  // Once the I/O thread runs, the acceptor is only touched there: the swap
  // is posted and its result comes back through a promise.
  std::lock_guard<std::mutex> lock(listenMu_);
  State* st = state_.get();
  auto open = [st, port, &error]() {
    // The old acceptor is closed first, which ends its accept loop, so a failed bind leaves no
    // listener. port <= 0 just closes it.
    if (st->acceptor) {
      boost::system::error_code ec;
      st->acceptor->close(ec);
    }
    st->acceptor.reset();
    if (port <= 0) return true;  // no mixed port
    tcp::acceptor a(st->io);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (ec) {
      error = goError("bind", ec);
      return false;
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = goError("listen", ec);
      return false;
    }
    st->acceptor = std::make_shared<tcp::acceptor>(std::move(a));
    asio::co_spawn(st->io, acceptLoop(st, st->acceptor), asio::detached);
    return true;
  };
  if (!thread_.joinable()) {
    bool ok = open();
    thread_ = std::thread([st] {
      // The work guard keeps run() from returning while no work is queued.
      auto guard = asio::make_work_guard(st->io);
      st->io.run();
    });
    return ok;
  }
  std::promise<bool> done;
  // Capturing by reference holds because the caller waits on the future.
  asio::post(st->io, [&] { done.set_value(open()); });
  return done.get_future().get();
}

// The second statm field is the resident page count times the page size, e.g. 2500 pages × 4096 =
// 10240000 bytes; 0 when unreadable.
uint64_t residentMemory() {
  // statm: total and resident size in pages.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

nlohmann::ordered_json MixedProxy::connections() const {
  using ordered = nlohmann::ordered_json;
  ordered list = nullptr;  // the real core's empty list is null
  // The tunnels are taken out of the list under the lock and read after
  // it: the reference held here may be a tunnel's last, and its end takes
  // the same lock to leave the list.
  std::vector<std::shared_ptr<Tunnel>> alive;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (const auto& [id, weak] : state_->tunnels) {
      if (auto t = weak.lock()) alive.push_back(std::move(t));
    }
  }
  for (const auto& t : alive) {
    // Tunnels still in the handshake or dialing are skipped.
    if (!t->listed) continue;
    boost::system::error_code ec;
    // A host that parses as an IP address is reported as destinationIP with an empty host; a name
    // is reported as host, with the connected address as destinationIP.
    asio::ip::make_address(t->host, ec);
    bool literal = !ec;
    ordered metadata = {{"network", "tcp"},
                        {"type", t->type},
                        {"sourceIP", t->source.substr(0, t->source.rfind(':'))},
                        {"destinationIP", literal ? t->host : t->remoteIP},
                        {"sourcePort", t->source.substr(t->source.rfind(':') + 1)},
                        {"destinationPort", std::to_string(t->port)},
                        {"inboundIP", "127.0.0.1"},
                        {"inboundName", "DEFAULT-MIXED"},
                        {"host", literal ? "" : t->host},
                        {"dnsMode", "normal"},
                        {"process", ""},
                        {"processPath", ""},
                        {"specialProxy", ""},
                        {"specialRules", ""},
                        {"remoteDestination", t->remoteIP},
                        {"sniffHost", ""}};
    list.push_back({{"id", t->id},
                    {"metadata", metadata},
                    {"upload", t->upload.load()},
                    {"download", t->download.load()},
                    {"start", t->start},
                    {"chains", t->route.chains},
                    {"rule", t->route.rule},
                    {"rulePayload", t->route.payload}});
  }
  return {{"downloadTotal", state_->downloadTotal.load()},
          {"uploadTotal", state_->uploadTotal.load()},
          {"connections", list},
          {"memory", residentMemory()}};
}

// Two separate loads without a lock, so the pair may straddle an update.
MixedProxy::Totals MixedProxy::totals() const {
  return {state_->uploadTotal.load(), state_->downloadTotal.load()};
}

void MixedProxy::closeAll() {
  State* st = state_.get();
  // Posted, so it returns before any tunnel is closed; the listener stays open.
  asio::post(st->io, [st] { st->forEachTunnel([](Tunnel& t) { t.close(); }); });
}

bool MixedProxy::close(const std::string& id) {
  State* st = state_.get();
  {
    std::lock_guard<std::mutex> lock(st->mu);
    auto it = st->tunnels.find(id);
    // True when the id named a live tunnel at this check, listed or not; the close itself happens
    // later.
    if (it == st->tunnels.end() || it->second.expired()) return false;
  }
  asio::post(st->io, [st, id] {
    std::shared_ptr<Tunnel> t;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      // Looked up again on the I/O thread, since the tunnel may have ended in between.
      auto it = st->tunnels.find(id);
      if (it != st->tunnels.end()) t = it->second.lock();
    }
    if (t) t->close();
  });
  return true;
}

void MixedProxy::stop() {
  // Does nothing if listen never started the thread.
  if (!thread_.joinable()) return;
  State* st = state_.get();
  // Runs on the I/O thread, closing the acceptor and every tunnel before stopping the context;
  // join waits for run() to return.
  asio::post(st->io, [st] {
    if (st->acceptor) {
      boost::system::error_code ec;
      st->acceptor->close(ec);
    }
    st->forEachTunnel([](Tunnel& t) { t.close(); });
    st->io.stop();
  });
  thread_.join();
  // Coroutines still waiting (on a closed socket, a name lookup) are
  // destroyed with the I/O context; their tunnels leave the list as they go.
  state_->acceptor.reset();
}

}  // namespace standin
