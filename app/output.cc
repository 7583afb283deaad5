/*
 * Writes text for standard output: outside text is passed through the sanitizer line by line, byte
 * counts are shown in binary units, and JSON is dumped.
 */
#include "app/output.h"

#include <iterator>

#include <nlohmann/json.hpp>

namespace tarvelnost {

void printOutside(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // Splitting at each line feed keeps the breaks while everything else goes through the sanitizer.
  // A trailing line feed is kept once, and empty text writes nothing.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += sanitizeForTerminal(text.substr(start, end - start));
    if (end < text.size()) out.push_back('\n');
    start = end + 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string humanBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Counting starts in KiB, so 512 bytes gives "0.5 KiB". TiB is the last unit, and larger values
  // grow past 1024 TiB.
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1023.96 KiB prints as "1.0 MiB", not "1024.0 KiB".
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

void printJSON(const nlohmann::json& value) {
  std::string text =
      escapeC1InJSON(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace tarvelnost
