// The core's local ports: whether the core really serves its mixed port
// (another program that holds the port leaves the core running without
// it), and whether anything holds a port before the core is started.
#ifndef TARVELNOST_CORE_MIXED_PORT_H_
#define TARVELNOST_CORE_MIXED_PORT_H_

#include <string>

namespace tarvelnost {

// Connects to 127.0.0.1:`port` and sends a SOCKS5 greeting (no
// authentication); true when the answer is the SOCKS5 "no authentication"
// choice within `limitMs`. A refused connection, a listener that never
// answers and one that speaks something else all count as not served.
bool mixedPortAnswers(int port, int limitMs);

// The newest line of the log at `logPath` (looking only at its end) that
// reports a failure for 127.0.0.1:`port`; empty when there is none.
std::string mixedPortFailureLine(const std::string& logPath, int port);

// Whether something listens on host:port (a numeric host): a connection
// is tried, and a refused one is confirmed by binding the port for a
// moment (the socket is closed at once; nothing keeps it).
enum class PortUse { free, taken, unknown };
PortUse probePort(const std::string& host, int port);

}  // namespace tarvelnost

#endif  // TARVELNOST_CORE_MIXED_PORT_H_
