// Which proxy a request goes through, where libcurl cannot tell by itself.
// libcurl reads the proxy environment variables on every system; on Windows
// the user's Internet settings apply when none of them is set.
#pragma once

#include <optional>
#include <string>

namespace updater {

struct ProxyChoice {
  std::string proxy;     // "" goes direct; otherwise "host:port" or a proxy URL
  std::string no_proxy;  // hosts that go direct, as a comma-separated list
};

// The proxy for `url` from the system's own settings, or nothing when
// libcurl's handling of the environment is to decide.
std::optional<ProxyChoice> system_proxy_for(const std::string& url);

}  // namespace updater
