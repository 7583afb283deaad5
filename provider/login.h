// The `login` and `logout` commands and the terminal prompts they use.
#ifndef TARVELNOST_PROVIDER_LOGIN_H_
#define TARVELNOST_PROVIDER_LOGIN_H_

#include <string>

#include "app/context.h"
#include "util/error.h"

namespace tarvelnost {

// `login [-api 地址] [-no-start] [邮箱] [密码]`: asks for what is missing,
// finds the API address (forced discovery), posts the credentials, stores
// the token ("Bearer " in front) with the e-mail, prints "登录成功: 邮箱"
// and continues with the first-run setup.
Error loginCommand(commandContext& ctx, const Args& args);

// `logout`: forgets the account and the subscription details and saves.
// Prints nothing and sends nothing.
Error logoutCommand(commandContext& ctx, const Args& args);

// Writes `prompt` (no line end) and reads exactly one line of standard
// input, trimmed; the end of input ends the line. Error "未读取到输入"
// when standard input cannot be read.
Result<std::string> readPrompt(const std::string& prompt);

// readPrompt with terminal echo off; echo is back on (and a line end
// written) on every way out, including an interrupt during the read.
Result<std::string> readSecretPrompt(const std::string& prompt);

// Runs `stty echo` or `stty -echo` on the program's standard input, output
// discarded. Callers ignore the result: without a terminal or without stty
// the prompts work the same.
Error setTerminalEcho(bool on);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_LOGIN_H_
