// The option parser on arbitrary argument lists (NUL-separated words).
#include <cstdint>
#include <string>
#include <vector>

#include "util/flags.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Words are the NUL-separated runs of the input; for example, the bytes "-port\0x" become the
  // two words "-port" and "x".
  std::vector<std::string> args = tarvelnost::split(bytes, '\0');
  tarvelnost::FlagSet set;
  // One flag of each kind is registered, so parsing reaches the string, bool and int handling.
  set.stringFlag("core", "");
  set.stringFlag("api", "");
  set.boolFlag("tun", false);
  set.boolFlag("no-start", false);
  set.intFlag("port", 0);
  (void)set.parse(args);
  return 0;
}
