// The per-invocation context every command handler receives: the record,
// the data directory and the provider client, and the narrow values the
// modules below take, built from them.
#ifndef TARVELNOST_APP_CONTEXT_H_
#define TARVELNOST_APP_CONTEXT_H_

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "control/controller.h"
#include "profile/runtime_profile.h"
#include "provider/api_client.h"

namespace tarvelnost {

struct commandContext {
  commandContext(config& c, paths p) : cfg(c), paths(std::move(p)), api(c) {}

  config& cfg;          // the one record loaded for this invocation
  struct paths paths;   // the resolved locations
  apiClient api;        // the provider client (and the 20 s limit)

  bool systemTunEnabled() const { return tarvelnost::systemTunEnabled(cfg); }
  // Writes the whole record back to config.json.
  Error save() const { return saveConfig(paths.configFile, cfg); }

  // The core's controller as the record names it, with the invocation's
  // time limit.
  controllerClient controller() const { return {cfg.Controller, cfg.Secret, api.timeoutMs}; }
  // What the runtime profile takes from the record and the data directory
  // (app/runtime_files.cc: the lock and geodata files are the program's too).
  RuntimeSettings runtimeSettings() const;

  // Makes sure an API address is known (apiClient::ensureAPI). An address
  // found by discovery is stored at once; it works for this invocation
  // even when it cannot be stored.
  Error ensureAPI(ForceDiscovery force) {
    APIChange change = APIChange::none;
    TRY(api.ensureAPI(force, &change));
    if (change == APIChange::discovered) (void)save();
    return {};
  }
};

using Args = std::vector<std::string>;
using CommandHandler = Error (*)(commandContext& ctx, const Args& args);

}  // namespace tarvelnost

#endif  // TARVELNOST_APP_CONTEXT_H_
