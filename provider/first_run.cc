#include "provider/first_run.h"

#include <cstdio>

#include "control/controller.h"
#include "profile/subscription.h"
#include "system/service.h"

namespace tarvelnost {

// Each step builds on what the earlier ones stored, and a failure leaves
// that in place: the user finishes by hand with `update` or
// `service install`.
Error continueAfterLogin(commandContext& ctx, SetupScope scope) {
  std::puts("正在获取订阅...");
  TRY(update(ctx, {}));
  if (scope == SetupScope::subscriptionOnly) return {};
  std::puts("正在安装系统接管服务...");
  std::puts("接下来可能需要输入一次系统密码，用于授权代理接管系统流量。");
  TRY(installService(ctx));
  std::printf("\n初始化完成，后续可在 Web UI 操作节点和模式:\n%s\n", uiURL(ctx).c_str());
  return {};
}

}  // namespace tarvelnost
