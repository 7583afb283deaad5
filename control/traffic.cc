/*
 * Reads the live /traffic stream as newline-separated JSON samples, each an object with
 * non-negative integer "up" and "down" byte counts. streamTraffic's sink splits each arriving
 * piece into lines, carrying an unfinished line over in `pending`, and parses each complete line.
 * A bad or overlong line stops the stream and is recorded in `bad`, which is returned after the
 * stream ends unless the request itself failed.
 */
#include "control/traffic.h"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_limits.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// A non-negative whole number of bytes, or nullopt.
std::optional<uint64_t> byteCount(const nlohmann::json& object, const char* key) {
  // Floats are rejected, negative signed values are rejected, and unsigned values beyond the int64
  // range are accepted.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->get<int64_t>() < 0) return std::nullopt;
  return it->get<uint64_t>();
}

Result<trafficSample> parseSample(std::string_view line) {
  auto invalid = [&] {
    return Error::make("traffic: invalid sample " + quote(line.substr(0, 80)));
  };
  if (checkJSONLimits(line)) return invalid();
  // Without exceptions, malformed text yields a discarded value, which fails the object check
  // below.
  nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return invalid();
  auto up = byteCount(value, "up");
  auto down = byteCount(value, "down");
  if (!up || !down) return invalid();
  return trafficSample{*up, *down};
}

}  // namespace

Error streamTraffic(const controllerClient& ctl, int idleMs,
                    const std::function<bool(const trafficSample&)>& sample,
                    const std::function<bool()>& stopped) {
  std::string pending;  // the start of a line not yet complete
  Error bad;
  LiveStream live;
  live.idleMs = idleMs;
  live.stopped = stopped;
  live.sink = [&](std::string_view piece) {
    while (!piece.empty()) {
      size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        pending.append(piece);
        // Only the unfinished tail is bounded: a line is rejected once it grows past
        // kMaxTrafficLine without a newline.
        if (pending.size() > kMaxTrafficLine) {
          bad = Error::make("traffic: invalid sample " + quote(pending.substr(0, 80)));
          return false;
        }
        return true;
      }
      pending.append(piece.substr(0, end));
      piece.remove_prefix(end + 1);
      // Trimming drops a trailing "\r", and blank lines are skipped.
      std::string line = trimSpace(pending);
      pending.clear();
      if (line.empty()) continue;
      auto parsed = parseSample(line);
      if (!parsed) {
        bad = parsed.error();
        return false;
      }
      // A false return from the callback ends the stream without an error.
      if (!sample(*parsed)) return false;
    }
    return true;
  };
  TRY(controllerGETLive(ctl, "/traffic", live));
  return bad;
}

}  // namespace tarvelnost
