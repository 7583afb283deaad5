#include "system/tun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "system/shared.h"
#include "util/system.h"

namespace tarvelnost {

// setcap as a privileged child is to run it: from the system's own
// directories when it is there, else by its bare name, which sudo looks up
// on its own secure path. A path found on the user's search path would let
// whoever controls that path run a program as root.
std::string privilegedSetcap() {
  for (const char* path : {"/usr/sbin/setcap", "/sbin/setcap"}) {
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0) return path;
  }
  return "setcap";
}

bool tunReady(const std::string& corePath) {
  return sys().geteuid() == 0 || coreHasTunCapability(corePath);
}

Error ensureTunReady(const std::string& corePath) {
  if (tunReady(corePath)) return {};
  return Error::make("TUN 权限未就绪，请先执行一次 tarvelnost-cli tun install\n当前核心: " +
                     corePath);
}

Error installTunPermission(const std::string& corePath) {
  struct stat st;
  if (::stat(corePath.c_str(), &st) != 0) {
    return Error::wrap("核心不存在", Error::fromErrno(errno, "stat " + corePath));
  }
  if (!findSystemTool("setcap")) {
    return Error::make("系统缺少 setcap，请先安装 libcap2-bin，例如: sudo apt install libcap2-bin");
  }
  const bool root = sys().geteuid() == 0;
  const std::string setcap = privilegedSetcap();
  std::vector<std::string> argv;
  if (root) {
    argv = {setcap, tun::kCapabilityText, corePath};
  } else {
    if (!sys().lookPath("sudo")) {
      return Error::make("系统缺少 sudo，请使用 root 执行 tarvelnost-cli tun install");
    }
    argv = {"sudo", setcap, tun::kCapabilityText, corePath};
  }
  if (Error err = runInheriting(argv)) return Error::wrap("TUN 授权失败", err);
  if (!root && !coreHasTunCapability(corePath)) {
    return Error::make("授权命令已执行，但未检测到 cap_net_admin，请检查文件系统是否支持 setcap");
  }
  std::puts("TUN 权限已就绪");
  return {};
}

bool coreHasTunCapability(const std::string& corePath) {
  auto getcap = findSystemTool("getcap");
  if (!getcap) return false;
  ChildOptions options;
  options.captureOutput = true;
  options.quietStderr = true;
  auto result = sys().run({*getcap, corePath}, options);
  if (!result || result->exitStatus != 0) return false;
  return result->output.find(tun::kCapNetAdmin) != std::string::npos &&
         result->output.find(tun::kCapNetBindService) != std::string::npos;
}

}  // namespace tarvelnost
