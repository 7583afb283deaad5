/*
 * Checks the core's local ports with raw POSIX sockets; the three functions share no state.
 * mixedPortAnswers opens a nonblocking loopback connection and runs a SOCKS5 greeting under one
 * deadline, which waitFor reuses for the connect and for every read. mixedPortFailureLine searches
 * the last 200 lines of the core's log, newest first. probePort tries a blocking connect to a
 * numeric host and, if that fails, a bind.
 */
#include "core/mixed_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/tail.h"
#include "util/fd.h"

namespace tarvelnost {
namespace {

using clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false on timeout or error.
bool waitFor(int fd, short events, clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each pass, so a poll cut short by a signal waits only
    // for what remains. For example, a 500 ms limit interrupted after 200 ms polls again for 300
    // ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // Succeeds only when the requested event itself is reported; a result of 0 means the timeout
    // expired.
    return n > 0 && (p.revents & events) != 0;
  }
}

}  // namespace

bool mixedPortAnswers(int port, int limitMs) {
  // Rejected before the cast to uint16_t, which would otherwise wrap a value such as 65536 around
  // to port 0.
  if (port <= 0 || port > 65535) return false;
  // One deadline covers the connect, the send and every read, so limitMs bounds the whole
  // exchange.
  const auto deadline = clock::now() + std::chrono::milliseconds(limitMs);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A nonblocking connect normally returns EINPROGRESS; only SO_ERROR, read once the socket is
    // writable, tells whether it succeeded.
    if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  const unsigned char greeting[] = {0x05, 0x01, 0x00};
  // MSG_NOSIGNAL makes a peer that has closed the connection return an error instead of raising
  // SIGPIPE; a partial send counts as failure.
  if (::send(fd.get(), greeting, sizeof greeting, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof greeting)) {
    return false;
  }
  unsigned char reply[2];
  size_t got = 0;
  // The two-byte reply may arrive in pieces, so reading continues until both bytes are in.
  while (got < sizeof reply) {
    if (!waitFor(fd.get(), POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd.get(), reply + got, sizeof reply - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A result of 0 means the peer closed the connection before answering.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return reply[0] == 0x05 && reply[1] == 0x00;
}

std::string mixedPortFailureLine(const std::string& logPath, int port) {
  auto lines = tailLines(logPath, 200);
  if (!lines) return {};
  const std::string address = "127.0.0.1:" + std::to_string(port) + ":";
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    if (it->find(address) != std::string::npos && it->find("error") != std::string::npos) return *it;
  }
  return {};
}

PortUse probePort(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // AI_NUMERICHOST makes a host name fail here, giving unknown; only the first result in res is
  // tried.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
    return PortUse::unknown;
  }
  PortUse use = PortUse::unknown;
  if (UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)); fd) {
    // A completed connect proves a listener is present.
    if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) == 0) use = PortUse::taken;
  }
  if (use == PortUse::unknown) {
    if (UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)); fd) {
      int one = 1;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // SO_REUSEADDR lets the bind succeed over leftover closed connections on the port, so a
      // failed bind means a socket really holds it.
      use = ::bind(fd.get(), res->ai_addr, res->ai_addrlen) == 0 ? PortUse::free : PortUse::taken;
    }
  }
  ::freeaddrinfo(res);
  return use;
}

}  // namespace tarvelnost
