// The stand-in core's mixed port: HTTP proxy (absolute-form requests and
// CONNECT) and SOCKS5 (no authentication, CONNECT) on one loopback port.
// Every connection goes straight to its destination; the rule and the
// group/node the real core would use are only logged and listed.
#ifndef TARVELNOST_TOOLS_STANDIN_CORE_MIXED_PROXY_H_
#define TARVELNOST_TOOLS_STANDIN_CORE_MIXED_PROXY_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

// Where the core's rules would send a connection.
struct Route {
  std::string rule;                 // "Match", "DomainSuffix", ... ; empty in global and direct mode
  std::string payload;              // the rule's argument ("" for Match)
  std::vector<std::string> chains;  // the node first, the rule's target last
  bool reject = false;              // the target is REJECT or REJECT-DROP
};

// Decides the route of a connection to host:port; called on the proxy's
// thread, so it must be safe to call while the controller runs.
using Router = std::function<Route(const std::string& host, uint16_t port)>;

// Writes one log line in the core's format (level, message).
using Logger = std::function<void(const char* level, const std::string& message)>;

// The resident memory of this process in bytes (0 when unknown).
uint64_t residentMemory();

class MixedProxy {
 public:
  MixedProxy(Router router, Logger logger);
  ~MixedProxy();
  MixedProxy(const MixedProxy&) = delete;
  MixedProxy& operator=(const MixedProxy&) = delete;

  // Listens on 127.0.0.1:port, in place of the port it listened on before
  // (port 0: none).
  // On failure `error` reads as Go's ("bind: address already in use") and
  // nothing listens.
  bool listen(int port, std::string& error);

  // The open connections as GET /connections lists them, with the totals
  // and the process's memory, keys in the real core's order; "connections"
  // is null when none is open.
  nlohmann::ordered_json connections() const;

  // Bytes forwarded so far, all connections together, closed ones included.
  struct Totals {
    uint64_t upload = 0;
    uint64_t download = 0;
  };
  Totals totals() const;

  // Closes every open connection, or the one with this id (false when no
  // connection has it).
  void closeAll();
  bool close(const std::string& id);

  // Stops listening, closes every connection and ends the I/O thread.
  void stop();

  struct Tunnel;  // one proxied connection, shared by its two directions
  struct State;   // the listener, the I/O context and the list of tunnels

 private:
  std::unique_ptr<State> state_;
  std::mutex listenMu_;  // one listen() at a time
  std::thread thread_;
};

}  // namespace standin

#endif  // TARVELNOST_TOOLS_STANDIN_CORE_MIXED_PROXY_H_
