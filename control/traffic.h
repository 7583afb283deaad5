// The core's live traffic figures: GET /traffic, one line a second for as
// long as the client reads.
#ifndef TARVELNOST_CONTROL_TRAFFIC_H_
#define TARVELNOST_CONTROL_TRAFFIC_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "control/controller.h"
#include "util/error.h"

namespace tarvelnost {

// One sample of GET /traffic: bytes in the last second.
struct trafficSample {
  uint64_t up = 0;
  uint64_t down = 0;
};

// The longest line of the traffic stream kept while it is incomplete; a
// longer one is no sample.
inline constexpr size_t kMaxTrafficLine = 4096;

// Reads GET /traffic as a live stream, each line `{"up":n,"down":n}` handed
// to `sample` as it arrives; `sample` returning false, or `stopped`
// returning true, ends the stream (a success). `idleMs` is the longest wait
// for the next piece. Errors: those of controllerGETLive (ErrorKind::timeout
// when nothing came within `idleMs`); "traffic: invalid sample ..." for a
// line that is not such an object (or longer than kMaxTrafficLine); the
// stream ending is a success.
Error streamTraffic(const controllerClient& ctl, int idleMs,
                    const std::function<bool(const trafficSample&)>& sample,
                    const std::function<bool()>& stopped);

}  // namespace tarvelnost

#endif  // TARVELNOST_CONTROL_TRAFFIC_H_
