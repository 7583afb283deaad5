// Terminal prompts: a line of standard input, with or without echo.
#ifndef TARVELNOST_UTIL_PROMPT_H_
#define TARVELNOST_UTIL_PROMPT_H_

#include <string>

#include "util/error.h"

namespace tarvelnost {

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

#endif  // TARVELNOST_UTIL_PROMPT_H_
