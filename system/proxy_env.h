// Shell lines that point command-line programs at the mixed port.
#ifndef TARVELNOST_SYSTEM_PROXY_ENV_H_
#define TARVELNOST_SYSTEM_PROXY_ENV_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tarvelnost {

// The variables that point a program at 127.0.0.1:<port>, in order:
// http_proxy, https_proxy (http://), all_proxy (socks5h://), their
// upper-case forms, and no_proxy, NO_PROXY (loopback names and addresses).
std::vector<std::pair<std::string, std::string>> proxyEnvVars(int64_t port);

// Lines for `eval`: http_proxy, https_proxy, all_proxy (socks5h), their
// upper-case forms and no_proxy, set for 127.0.0.1:<port> or (`unset`)
// removed. `shell` is "sh", "bash", "zsh" (POSIX syntax) or "fish".
Result<std::string> proxyEnvLines(int64_t port, std::string_view shell, bool unset);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_PROXY_ENV_H_
