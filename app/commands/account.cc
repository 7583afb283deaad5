// The account: the login wizard, `login`, `logout`, the API address
// (`api`) and the first-run setup a login runs on into.
#include <cstdio>
#include <ctime>
#include <optional>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/subcommand.h"
#include "provider/json_request.h"
#include "provider/panel_replies.h"
#include "provider/panel.h"
#include "util/flags.h"
#include "util/prompt.h"
#include "util/strings.h"
#include "provider/usage.h"
#include "util/system.h"
#include "app/output.h"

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

// std::round(x * 10) / 10 without libm, the one function of it the
// program used: the executable then loads libc alone at every start.
// Halves round away from zero; values past 2^52 are integers already.
double roundToTenths(double x) {
  double scaled = x * 10;
  if (!(scaled > -4503599627370496.0 && scaled < 4503599627370496.0)) return scaled / 10;
  double whole = static_cast<double>(static_cast<int64_t>(scaled));
  double rest = scaled - whole;
  if (rest >= 0.5) whole += 1;
  if (rest <= -0.5) whole -= 1;
  return whole / 10;
}

std::string gib(int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return buf;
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

  std::string token = readLoginToken(reply);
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
  // The words that pick each row (taken exactly as written: "Refresh" is
  // not "refresh") are in the command table.
  static const std::vector<SubCommand> kWords = {
      {{"status"}, showAPI},
      {{"refresh"}, refreshAPI},
  };
  return dispatchSubWord(ctx, "api", args, kWords,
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

Error accountCommand(commandContext& ctx, const Args& args) {
  FlagSet flags;
  bool* json = flags.boolFlag("json", false);
  TRY(flags.parse(args));
  if (ctx.cfg.Token.empty()) return Error::make("请先登录: tarvelnost-cli login <邮箱> [密码]");
  planUsage u = parseUsageHeader(ctx.cfg.LastSubscriptionHeader);
  bool known = !trimSpace(ctx.cfg.LastSubscriptionHeader).empty();
  int64_t used = u.upload + u.download;
  std::optional<double> percent;
  if (u.total > 0) percent = static_cast<double>(used) * 100.0 / static_cast<double>(u.total);
  std::optional<int64_t> daysLeft;
  if (u.expire) {
    int64_t left = *u.expire - sys().now();
    daysLeft = left <= 0 ? 0 : (left + 86399) / 86400;
  }
  if (*json) {
    auto orNull = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    nlohmann::json out = {
        {"email", ctx.cfg.Email},
        {"plan", ctx.cfg.PlanName.empty() ? nlohmann::json(nullptr) : nlohmann::json(ctx.cfg.PlanName)},
        {"upload", known ? nlohmann::json(u.upload) : nlohmann::json(nullptr)},
        {"download", known ? nlohmann::json(u.download) : nlohmann::json(nullptr)},
        {"total", known && u.total > 0 ? nlohmann::json(u.total) : nlohmann::json(nullptr)},
        {"expire", orNull(u.expire)},
        {"used_percent", percent ? nlohmann::json(roundToTenths(*percent)) : nlohmann::json(nullptr)},
        {"days_left", orNull(daysLeft)}};
    printJSON(out);
    printPlanWarnings(ctx.cfg.LastSubscriptionHeader);
    return {};
  }
  std::printf("账号: %s\n", ctx.cfg.Email.c_str());
  std::printf("套餐: %s\n",
              ctx.cfg.PlanName.empty() ? "未知" : sanitizeForTerminal(ctx.cfg.PlanName).c_str());
  if (!known) {
    std::printf("流量: 暂无数据，执行 tarvelnost-cli update 后可查看\n");
    return {};
  }
  std::string traffic = "已用流量: " + gib(used);
  if (u.total > 0) {
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.1f%%", *percent);
    traffic += " / " + gib(u.total) + " (" + pct + ")";
  } else {
    traffic += " / 不限量";
  }
  std::printf("%s\n", traffic.c_str());
  if (u.expire) {
    std::printf("到期时间: %s (剩余 %lld 天)\n", localTimeText(*u.expire, "%Y-%m-%d").c_str(),
                static_cast<long long>(*daysLeft));
  } else {
    std::printf("到期时间: 不限期\n");
  }
  printPlanWarnings(ctx.cfg.LastSubscriptionHeader);
  return {};
}

}  // namespace tarvelnost
