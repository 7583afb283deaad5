// The account: the login wizard, `login`, `logout`, the API address
// (`api`) and the first-run setup a login runs on into.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/subcommand.h"
#include "provider/json_request.h"
#include "provider/panel.h"
#include "util/flags.h"
#include "util/prompt.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// "Bearer " in front unless the token already starts with it (any case).
std::string bearerToken(const std::string& token) {
  if (token.size() >= 7 && toLower(token.substr(0, 7)) == "bearer ") return token;
  return "Bearer " + token;
}

Error showAPI(commandContext& ctx) {
  if (ctx.cfg.APIBaseURL.empty()) {
    std::printf("API: 未设置\n");
  } else {
    std::printf("API: %s\n", ctx.cfg.APIBaseURL.c_str());
  }
  return {};
}

Error refreshAPI(commandContext& ctx) {
  TRY(ctx.ensureAPI(ForceDiscovery::yes));
  TRY(ctx.save());
  std::printf("当前 API: %s\n", ctx.cfg.APIBaseURL.c_str());
  return {};
}

}  // namespace

Error loginCommand(commandContext& ctx, const Args& args) {
  FlagSet flags;
  std::string* api = flags.stringFlag("api", "");
  bool* noStart = flags.boolFlag("no-start", false);
  TRY(flags.parse(args));
  const std::vector<std::string>& words = flags.args();

  std::string email;
  if (!words.empty()) {
    email = trimSpace(words[0]);
  } else {
    auto typed = readPrompt("邮箱: ");
    if (!typed) return typed.error();
    email = trimSpace(*typed);
  }
  if (email.empty()) return Error::make("邮箱不能为空");

  // A password given as an argument is sent exactly as written.
  std::string password;
  if (words.size() >= 2) {
    password = words[1];
  } else {
    auto typed = readSecretPrompt("密码: ");
    if (!typed) return typed.error();
    password = trimSpace(*typed);
  }
  if (password.empty()) return Error::make("密码不能为空");

  if (!api->empty()) ctx.cfg.APIBaseURL = normalizeBaseURL(*api);

  std::printf("正在连接服务器...\n");
  std::fflush(stdout);
  TRY(ctx.ensureAPI(ForceDiscovery::yes));

  nlohmann::json body = {{"email", email}, {"password", password}};
  nlohmann::json reply;
  TRY(ctx.api.postJSON(panel::kLoginPath, std::nullopt, body, reply));

  const nlohmann::json& data = dataMap(reply);
  std::string token = firstString({member(data, "auth_data"), member(data, "token"),
                                   member(reply, "auth_data"), member(reply, "token")});
  if (token.empty()) return Error::make(message(reply, "登录成功但未返回 token"));
  // The token is sent as a header field on every later request: a CR or
  // LF in it would let the panel's reply write fields of its own.
  if (!safeHeaderValue(token)) return Error::make("服务器返回的 token 含有控制字符，已拒绝保存");

  ctx.cfg.Email = email;
  ctx.cfg.Token = bearerToken(token);
  TRY(ctx.save());
  std::printf("登录成功: %s\n", email.c_str());
  std::fflush(stdout);
  return continueAfterLogin(ctx, *noStart ? SetupScope::subscriptionOnly : SetupScope::full);
}

Error logoutCommand(commandContext& ctx, const Args&) {
  ctx.cfg.Email.clear();
  ctx.cfg.Token.clear();
  ctx.cfg.SubscribeURL.clear();
  ctx.cfg.ClientToken.clear();
  ctx.cfg.PlanName.clear();
  return ctx.save();
}

Error apiCommand(commandContext& ctx, const Args& args) {
  // The words are taken exactly as written: "Refresh" is not "refresh".
  static const std::vector<SubCommand> kWords = {
      {{"status"}, showAPI},
      {{"refresh"}, refreshAPI},
  };
  return dispatchWord(ctx, args.empty() ? "status" : args[0], kWords,
                      "用法: tarvelnost-cli api [status|refresh]");
}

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
  std::printf("\n初始化完成，后续可在 Web UI 操作节点和模式:\n%s\n",
              uiURL(ctx.controller()).c_str());
  return {};
}

}  // namespace tarvelnost
