// loadConfig on arbitrary file bytes: plain JSON and sealed forms.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"
#include "util/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char dir[] = "/tmp/fuzz-config-XXXXXX";
    std::string d = ::mkdtemp(dir);
    return d + "/config.json";
  }();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // A plain write: the atomic one syncs to disk and would slow every run.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  auto cfg = tarvelnost::loadConfig(path);
  if (cfg.ok()) {
    // Whatever loads must encode and load back to the same record.
    std::string json = tarvelnost::encodeConfigJSON(*cfg);
    auto again = tarvelnost::decodeConfigJSON(json);
    if (!again.ok() || tarvelnost::encodeConfigJSON(*again) != json) std::abort();
  }
  // The sealed form with the input as the box.
  (void)tarvelnost::decryptBytes(bytes, "config");
  return 0;
}
