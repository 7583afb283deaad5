// Shell lines that point command-line programs at the mixed port.
#ifndef TARVELNOST_SYSTEM_PROXY_ENV_H_
#define TARVELNOST_SYSTEM_PROXY_ENV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarvelnost {

// Lines for `eval`: http_proxy, https_proxy, all_proxy (socks5h), their
// upper-case forms and no_proxy, set for 127.0.0.1:<port> or (`unset`)
// removed. `shell` is "sh", "bash", "zsh" (POSIX syntax) or "fish".
Result<std::string> proxyEnvLines(int64_t port, std::string_view shell, bool unset);

}  // namespace tarvelnost

#endif  // TARVELNOST_SYSTEM_PROXY_ENV_H_
