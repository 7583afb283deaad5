// %q quoting: the output is valid UTF-8 in double quotes without raw
// control characters, whatever the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string q = tarvelnost::quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  if (!tarvelnost::validUTF8(q)) std::abort();
  for (unsigned char c : q) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  (void)tarvelnost::trimSpace(in);
  return 0;
}
