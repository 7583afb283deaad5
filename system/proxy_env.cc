/*
 * Builds the proxy variables for one port and renders them as set or unset lines for a POSIX shell
 * or fish. proxyEnvLines walks proxyEnvVars, so both share one list and one order.
 */
#include "system/proxy_env.h"

#include <utility>

namespace tarvelnost {

std::vector<std::pair<std::string, std::string>> proxyEnvVars(int64_t port) {
  const std::string http = "http://127.0.0.1:" + std::to_string(port);
  // socks5h has the proxy resolve host names rather than the client.
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(port);
  const std::string direct = "localhost,127.0.0.1,::1";
  return {
      {"http_proxy", http},  {"https_proxy", http},  {"all_proxy", socks},
      {"HTTP_PROXY", http},  {"HTTPS_PROXY", http},  {"ALL_PROXY", socks},
      {"no_proxy", direct},  {"NO_PROXY", direct},
  };
}

Result<std::string> proxyEnvLines(int64_t port, std::string_view shell, bool unset) {
  bool fish = shell == "fish";
  if (!fish && shell != "sh" && shell != "bash" && shell != "zsh") {
    return Error::make("不支持的 shell: " + std::string(shell) + "（可选 sh、bash、zsh、fish）");
  }
  std::string out;
  for (const auto& [name, value] : proxyEnvVars(port)) {
    if (unset) {
      // Unsetting ignores the values; only the names and the shell's syntax matter.
      out.append(fish ? "set -e " : "unset ").append(name).append("\n");
    } else if (fish) {
      // Values go inside single quotes as they are; the texts built above contain no quote.
      out.append("set -gx ").append(name).append(" '").append(value).append("'\n");
    } else {
      out.append("export ").append(name).append("='").append(value).append("'\n");
    }
  }
  return out;
}

}  // namespace tarvelnost
