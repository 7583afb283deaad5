// encodeConfigJSON on records whose texts hold arbitrary bytes (as the
// environment, panel replies and typed input can): it must never throw,
// must give valid UTF-8, and what it writes must read back to a record that
// encodes the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/strings.h"

namespace {

// Splits the input at NUL bytes into the texts of the record, in turn.
class Pieces {
 public:
  explicit Pieces(std::string_view data) : rest_(data) {}
  std::string next() {
    size_t cut = rest_.find('\0');
    std::string piece(rest_.substr(0, cut));
    rest_ = cut == std::string_view::npos ? std::string_view() : rest_.substr(cut + 1);
    return piece;
  }

 private:
  std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pieces in(std::string_view(reinterpret_cast<const char*>(data), size));
  tarvelnost::config cfg;
  cfg.Email = in.next();
  cfg.Token = in.next();
  cfg.APIBaseURL = in.next();
  cfg.RemoteConfigText = in.next();
  cfg.PlanName = in.next();
  cfg.CorePath = in.next();
  cfg.SelectorGroup = in.next();
  cfg.LastSubscriptionHeader = in.next();
  std::string key = in.next();
  cfg.NodeHostRewrite[key] = in.next();
  cfg.TemporarilyFailedAPIs.push_back(in.next());
  std::string json;
  try {
    json = tarvelnost::encodeConfigJSON(cfg);
  } catch (...) {
    std::abort();
  }
  if (!tarvelnost::validUTF8(json)) std::abort();
  auto back = tarvelnost::decodeConfigJSON(json);
  if (!back.ok() || tarvelnost::encodeConfigJSON(*back) != json) std::abort();
  return 0;
}
