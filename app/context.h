// The per-invocation context every command handler receives.
#ifndef TARVELNOST_APP_CONTEXT_H_
#define TARVELNOST_APP_CONTEXT_H_

#include <string>
#include <vector>

#include "app/paths.h"
#include "config/config.h"
#include "provider/api_client.h"

namespace tarvelnost {

struct commandContext {
  commandContext(config& c, paths p) : cfg(c), paths(p), api(c, std::move(p)) {}

  config& cfg;          // the one record loaded for this invocation
  struct paths paths;   // the resolved locations
  apiClient api;        // the provider client (and the 20 s limit)

  bool systemTunEnabled() const { return tarvelnost::systemTunEnabled(cfg); }
  // Writes the whole record back to config.json.
  Error save() const { return saveConfig(paths.configFile, cfg); }
};

using Args = std::vector<std::string>;
using CommandHandler = Error (*)(commandContext& ctx, const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_CONTEXT_H_
