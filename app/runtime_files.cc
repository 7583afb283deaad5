#include "app/runtime_files.h"

#include "app/commands.h"
#include "core/bundle.h"
#include "core/peer.h"
#include "profile/runtime_profile.h"
#include "profile/subscription.h"
#include "profile/yaml_tree.h"
#include "util/atomic_file.h"
#include "util/fs.h"

namespace tarvelnost {

RuntimeSettings commandContext::runtimeSettings() const {
  RuntimeSettings settings = RuntimeSettings::from(cfg, paths);
  settings.ownFiles.push_back(pathJoin(paths.home, kLockFileName));
  for (const char* name : core::kDataFiles) settings.ownFiles.push_back(pathJoin(paths.home, name));
  return settings;
}

Error prepareRuntimeFiles(commandContext& ctx, bool tunOn) {
  TRY(ensureBundledUI(ctx.paths.ui));
  // The geodata lies in the data directory itself: it is the core's -d.
  TRY(ensureBundledData(ctx.paths.home));
  auto profile = readEncryptedFile(ctx.paths.profileEnc, kProfilePurpose);
  if (!profile) return Error::wrap("读取订阅配置失败", profile.error());
  auto patched = patchDocumentForRuntime(ctx.runtimeSettings(), *profile, tunOn, {});
  if (!patched) return patched.error();
  // The runtime profile carries the controller secret: it is owner-only
  // even when an earlier file was left with wider permissions. The mode is
  // set on the new file through its descriptor and the rename replaces
  // whatever stood at the path, so a symbolic link planted there (by
  // whoever can write the data directory of a root run) redirects nothing.
  // The text goes to the file as it is written, never held whole.
  AtomicFile file;
  TRY(file.open(ctx.paths.runtimeProfile, 0600, ModePolicy::always));
  TRY(writeYAML((*patched)->root, [&](std::string_view piece) { return file.write(piece); }));
  return file.commit();
}

}  // namespace tarvelnost
