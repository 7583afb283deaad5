// A node as the untyped JSON value the core's decoder reads it into
// (yaml_json.h).
#include "profile/yaml_json.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "profile/yaml_scalar.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// Picks the JSON value by the type scalarType gives, so a tag decides it where there is one,
// otherwise the plain text does.
nlohmann::json scalarJSON(const yamlNode& node) {
  std::string_view text = node.text();
  switch (scalarType(node)) {
    case YamlType::null:
      return nullptr;
    case YamlType::boolean:
      // Only the three true spellings give true; any other text typed boolean, such as a tagged
      // "yes", gives false.
      return text == "true" || text == "True" || text == "TRUE";
    case YamlType::integer: {
      // Underscores are dropped first, so "1_000" parses as 1000.
      std::string plain;
      for (char c : text) {
        if (c != '_') plain.push_back(c);
      }
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(plain.c_str(), &end, 0);
      // strtoll reads a leading 0 as octal like the decoder; 0o and 0b it
      // does not know.
      std::string_view body = plain;
      bool negative = !body.empty() && body[0] == '-';
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
      // The size check needs at least one digit after the prefix; "0o17" reads as 15, "-0b101" as
      // -5.
      if (body.size() > 2 && body[0] == '0' && ((body[1] | 0x20) == 'o' || (body[1] | 0x20) == 'b')) {
        int base = (body[1] | 0x20) == 'o' ? 8 : 2;
        unsigned long long u = std::strtoull(std::string(body.substr(2)).c_str(), nullptr, base);
        return negative ? nlohmann::json(-static_cast<long long>(u)) : nlohmann::json(u);
      }
      // A positive value past the int64 range, such as 18446744073709551615, is read again as
      // unsigned.
      if (errno == ERANGE && !negative) {
        return static_cast<unsigned long long>(std::strtoull(plain.c_str(), nullptr, 0));
      }
      return v;
    }
    case YamlType::floating: {
      std::string plain;
      for (char c : text) {
        if (c != '_') plain.push_back(c);
      }
      // Lowered so that every listed spelling of .nan and .inf matches one comparison.
      std::string lower = toLower(plain);
      if (lower == ".nan") return std::numeric_limits<double>::quiet_NaN();
      if (lower == ".inf" || lower == "+.inf") return std::numeric_limits<double>::infinity();
      if (lower == "-.inf") return -std::numeric_limits<double>::infinity();
      return std::strtod(plain.c_str(), nullptr);
    }
    case YamlType::binary: {
      // The decoded text; text the decoder would refuse stays as written.
      auto decoded = scalarText(node);
      return decoded ? *decoded : std::string(text);
    }
    default:
      return std::string(text);
  }
}

}  // namespace

// Recurses through children, so the depth of the call chain follows the tree's nesting.
nlohmann::json yamlToJSON(const yamlNode& node) {
  switch (node.kind()) {
    case YamlKind::scalar:
      return scalarJSON(node);
    case YamlKind::sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (uint32_t i = 0; i < node.size(); ++i) out.push_back(yamlToJSON(*node.item(i)));
      return out;
    }
    case YamlKind::mapping: {
      nlohmann::json out = nlohmann::json::object();
      for (uint32_t i = 0; i < node.size(); ++i) {
        const yamlNode* k = node.key(i);
        // Non-scalar keys are named by their JSON dump; if two pairs end up with one name, the
        // later value overwrites the earlier.
        std::string name = k->isScalar() ? std::string(k->text()) : yamlToJSON(*k).dump();
        out[name] = yamlToJSON(*node.value(i));
      }
      return out;
    }
  }
  // Reached only for a kind outside the enum's three values.
  return nullptr;
}

}  // namespace tarvelnost
