// The core's open connections (GET /connections) and closing them (DELETE
// /connections[/id]).
#ifndef TARVELNOST_CONTROL_CONNECTIONS_H_
#define TARVELNOST_CONTROL_CONNECTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/controller.h"
#include "util/error.h"

namespace tarvelnost {

// One open connection as the core reports it. Fields the reply lacks, or
// gives with another type, stay empty or 0.
struct connection {
  std::string id;
  std::string network;          // metadata.network: "tcp", "udp"
  std::string host;             // metadata.host: the name asked for, often empty
  std::string destinationIP;    // metadata.destinationIP
  std::string destinationPort;  // metadata.destinationPort (text, as the core sends it)
  std::vector<std::string> chains;  // [node, ..., outermost group]
  std::string rule;
  std::string rulePayload;
  uint64_t upload = 0;
  uint64_t download = 0;
  std::string start;  // RFC 3339, as the core wrote it
};

// "host:port", or the destination address and port when the core names no
// host (an IPv6 address in brackets).
std::string connectionDestination(const connection& c);

// The open connections (the core's null list reads as none), in the
// core's order. Errors: those of controllerGET; the JSON limits; "decode
// /connections: ..." for a reply that is not JSON or whose "connections"
// is neither a list nor null.
Result<std::vector<connection>> fetchConnections(const controllerClient& ctl);

// DELETE /connections/{id} (the id escaped as one path segment). The core
// answers 204 for an id it does not know as well.
Error closeConnection(const controllerClient& ctl, std::string_view id);
// DELETE /connections: closes every connection.
Error closeAllConnections(const controllerClient& ctl);

// An RFC 3339 time ("2026-12-17T14:44:49.123456789+08:00") as nanoseconds
// since 1970-01-01 UTC; nullopt for anything else.
std::optional<int64_t> parseRFC3339(std::string_view text);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_CONNECTIONS_H_
