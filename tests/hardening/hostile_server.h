// A loopback server that answers every request with one kind of abuse:
// huge, endless, dripping, deeply nested or redirecting replies.
#ifndef TARVELNOST_TESTS_HARDENING_HOSTILE_SERVER_H_
#define TARVELNOST_TESTS_HARDENING_HOSTILE_SERVER_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/peers.h"

namespace tarvelnost::testing {

// How a hostile reply misbehaves.
enum class Abuse {
  huge,          // 200 MB of junk, streamed, then a clean end
  endless,       // junk streamed until the client gives up
  drip,          // one byte every 100 ms, forever
  deepNesting,   // 100000 '[' and nothing else
  redirectLoop,  // a redirect to itself
  redirectFile,  // a redirect to file:///etc/passwd
  redirectFtp,   // a redirect to an ftp:// listener on loopback
};

inline const char* abuseName(Abuse a) {
  switch (a) {
    case Abuse::huge: return "huge";
    case Abuse::endless: return "endless";
    case Abuse::drip: return "drip";
    case Abuse::deepNesting: return "deepNesting";
    case Abuse::redirectLoop: return "redirectLoop";
    case Abuse::redirectFile: return "redirectFile";
    case Abuse::redirectFtp: return "redirectFtp";
  }
  return "?";
}

inline constexpr size_t kHugeBytes = 200u << 20;

// A loopback server answering every GET, PUT, PATCH and POST with one
// kind of abuse. The ftp target is a raw listener that must never see a
// connection.
class HostileServer {
 public:
  explicit HostileServer(Abuse abuse) : abuse_(abuse) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    http_.server.Get(".*", handler);
    http_.server.Put(".*", handler);
    http_.server.Patch(".*", handler);
    http_.server.Post(".*", handler);
    http_.start();
  }
  ~HostileServer() { stop_ = true; }

  std::string url() const { return http_.url(); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(http_.port()); }
  size_t ftpConnections() { return ftp_.requests().size(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    switch (abuse_) {
      case Abuse::huge:
        stream(res, kHugeBytes, 'x', 0);
        return;
      case Abuse::endless:
        stream(res, SIZE_MAX, ' ', 0);
        return;
      case Abuse::drip:
        stream(res, SIZE_MAX, ' ', 100);
        return;
      case Abuse::deepNesting:
        res.set_content(std::string(100000, '['), "application/json");
        return;
      case Abuse::redirectLoop:
        res.set_redirect(req.path);
        return;
      case Abuse::redirectFile:
        res.set_redirect("file:///etc/passwd");
        return;
      case Abuse::redirectFtp:
        res.set_redirect("ftp://127.0.0.1:" + std::to_string(ftp_.port()) + "/x");
        return;
    }
  }

  // Streams `total` bytes of `fill` (in 64 KiB pieces, or one byte per
  // `pauseMs` when pausing) until done, the client leaves or the server
  // stops.
  void stream(httplib::Response& res, size_t total, char fill, int pauseMs) {
    res.set_chunked_content_provider(
        "application/json", [this, total, fill, pauseMs, sent = size_t{0}](
                                size_t, httplib::DataSink& sink) mutable {
          if (stop_) return false;
          if (sent >= total) {
            sink.done();
            return true;
          }
          if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
          static const std::string piece(64 * 1024, ' ');
          size_t n = pauseMs > 0 ? 1 : std::min(piece.size(), total - sent);
          std::string chunk(n, fill);
          if (!sink.write(chunk.data(), chunk.size())) return false;
          sent += n;
          return true;
        });
  }

  Abuse abuse_;
  std::atomic<bool> stop_{false};
  RawPeer ftp_{"220 hello\r\n"};
  LoopbackHttp http_;
};

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_HARDENING_HOSTILE_SERVER_H_
