/*
 * Builds the `version` text from the compiled-in build settings and writes it, unchanged, to
 * standard output.
 */
#include "app/commands/version.h"

#include <cstdio>

#include "build_settings.h"

namespace tarvelnost {

std::string versionText() {
  std::string text = "tarvelnost-cli " + std::string(build::kVersion) + "\n";
  if (build::kCarriesStandInCore) {
    text += "内置核心: 开发用替身核心（把连接直接转发到目标，不经过任何节点；发布时请用 TARVELNOST_BUNDLE_DIR 打包真实核心）\n";
  } else {
    text += "内置核心: 随包 mihomo 核心\n";
  }
  // An empty defaults setting prints as "无", so that line never ends bare.
  std::string defaults = build::kDevelopmentDefaults;
  text += "开发默认设置: " + (defaults.empty() ? std::string("无") : defaults) + "\n";
  return text;
}

Error versionCommand(const Args&) {
  std::string text = versionText();
  // fwrite writes the text byte for byte, with no format parsing.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

}  // namespace tarvelnost
