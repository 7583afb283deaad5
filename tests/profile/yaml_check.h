// Two readings of a YAML text for the fidelity tests: our own tree, and
// the core's decoder (Go's yaml.v3, through the yamlcheck program). Both
// give the same typed JSON form: texts as JSON strings, null and booleans
// as themselves, {"!!int": "123"}, {"!!float": 1.5} (or "NaN", "+Inf",
// "-Inf") and {"!!timestamp": ...}, so that "0123" and 0123 never compare
// equal.
#ifndef TARVELNOST_TESTS_PROFILE_YAML_CHECK_H_
#define TARVELNOST_TESTS_PROFILE_YAML_CHECK_H_

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profile/yaml_tree.h"
#include "tests/support/testing.h"

namespace tarvelnost::testing {

inline nlohmann::json canonical(const yamlNode& n);

// A key as the checker names it: texts as they are, other scalars with
// their Go type ("int:456", "bool:true", "<nil>:<nil>").
inline std::string keyText(const yamlNode& k) {
  if (!k.isScalar()) return canonical(k).dump();
  switch (scalarType(k)) {
    case YamlType::integer: {
      nlohmann::json v = yamlToJSON(k);
      return (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX ? "uint64:" : "int:") + v.dump();
    }
    case YamlType::boolean:
      return "bool:" + yamlToJSON(k).dump();
    case YamlType::null:
      return "<nil>:<nil>";
    default:
      return std::string(k.text());
  }
}

inline nlohmann::json canonical(const yamlNode& n) {
  using json = nlohmann::json;
  if (n.isSequence()) {
    json out = json::array();
    for (uint32_t i = 0; i < n.size(); ++i) out.push_back(canonical(*n.item(i)));
    return out;
  }
  if (n.isMapping()) {
    json out = json::object();
    for (uint32_t i = 0; i < n.size(); ++i) {
      out[keyText(*n.key(i))] = canonical(*n.value(i));
    }
    return out;
  }
  json plain = yamlToJSON(n);
  switch (scalarType(n)) {
    case YamlType::integer:
      return json{{"!!int", plain.dump()}};
    case YamlType::floating: {
      double v = plain.get<double>();
      if (std::isnan(v)) return json{{"!!float", "NaN"}};
      if (std::isinf(v)) return json{{"!!float", v > 0 ? "+Inf" : "-Inf"}};
      return json{{"!!float", v}};
    }
    case YamlType::timestamp:
      return json{{"!!timestamp", std::string(n.text())}};
    default:
      return plain;
  }
}

// Timestamps are formatted differently by the two readers; where the two
// are compared with each other only the type is kept.
inline void eraseTimestamps(nlohmann::json& v) {
  if (v.is_object() && v.size() == 1 && v.contains("!!timestamp")) {
    v["!!timestamp"] = "*";
    return;
  }
  if (v.is_structured()) {
    for (auto& e : v) eraseTimestamps(e);
  }
}

// Our reading of `text`; the error text when it does not parse.
inline nlohmann::json ownRead(const std::string& text, std::string* error = nullptr) {
  auto doc = yamlDocument::parse(text);
  if (!doc) {
    if (error) *error = doc.error().text();
    return nullptr;
  }
  return (*doc)->root ? canonical(*(*doc)->root) : nlohmann::json();
}

// True when the yaml.v3 checker was built.
inline bool coreReaderAvailable() {
#ifdef TARVELNOST_YAMLCHECK
  return true;
#else
  return false;
#endif
}

// True when the yaml.v3 checker was built; otherwise a failure of the
// running test (never a skip: the checks against the core's reader are
// the point of the tests that call this). scripts/install-deps.sh
// installs what it needs.
inline bool requireCoreReader() {
  if (coreReaderAvailable()) return true;
  ADD_FAILURE() << "yaml.v3 checker not built: install golang-go and golang-gopkg-yaml.v3-dev "
                   "(scripts/install-deps.sh) and configure again";
  return false;
}

// The core decoder's reading of `text`; nullopt with `error` set when it
// refuses the text.
inline std::optional<nlohmann::json> coreRead(const std::string& text, std::string* error = nullptr) {
#ifdef TARVELNOST_YAMLCHECK
  TempDir dir;
  writeText(dir.file("in.yaml"), text);
  RunResult r = runProgram({TARVELNOST_YAMLCHECK, dir.file("in.yaml")});
  if (r.status != 0) {
    if (error) *error = r.out + r.err;
    return std::nullopt;
  }
  return nlohmann::json::parse(r.out);
#else
  (void)text;
  if (error) *error = "yaml.v3 checker not built";
  return std::nullopt;
#endif
}

// The core decoder's readings of many texts in one run of the checker, in
// order; nullopt for a text it refuses, with the message in `errors`.
inline std::vector<std::optional<nlohmann::json>> coreReadEach(const std::vector<std::string>& texts,
                                                               std::vector<std::string>* errors = nullptr) {
  std::vector<std::optional<nlohmann::json>> out(texts.size());
  if (errors) errors->assign(texts.size(), "yaml.v3 checker not built");
#ifdef TARVELNOST_YAMLCHECK
  TempDir dir;
  std::vector<std::string> argv = {TARVELNOST_YAMLCHECK, "-each"};
  for (size_t i = 0; i < texts.size(); ++i) {
    argv.push_back(dir.file(std::to_string(i) + ".yaml"));
    writeText(argv.back(), texts[i]);
  }
  RunResult r = runProgram(argv);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    if (nl == std::string::npos) nl = r.out.size();
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string line = i < lines.size() ? lines[i] : "ERROR: no reading (" + r.err + ")";
    if (line.rfind("ERROR:", 0) == 0) {
      if (errors) (*errors)[i] = line;
    } else {
      out[i] = nlohmann::json::parse(line);
      if (errors) (*errors)[i].clear();
    }
  }
#endif
  return out;
}

}  // namespace tarvelnost::testing

#endif  // TARVELNOST_TESTS_PROFILE_YAML_CHECK_H_
