// Whether the core really serves its mixed port: another program that holds
// the port leaves the core running without it.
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

}  // namespace tarvelnost

#endif  // TARVELNOST_CORE_MIXED_PORT_H_
