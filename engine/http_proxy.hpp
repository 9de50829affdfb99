// Which proxy a request goes through, where libcurl cannot tell by itself.
// libcurl reads the proxy environment variables on every system; on Windows
// the user's Internet settings apply when none of them is set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct ProxyChoice {
  std::string proxy;     // "" goes direct; otherwise "host:port" or a proxy URL
  std::string no_proxy;  // hosts that go direct, as a comma-separated list
};

// The proxy for `url` from the system's own settings, or nothing when
// libcurl's handling of the environment is to decide.
std::optional<ProxyChoice> system_proxy_for(const std::string& url);

// The entry for `scheme` ("http", "https") of a proxy list as the Internet
// settings hold it: "host:port" for every scheme, or entries such as
// "http=host:port;https=host:port". "" when the list names none.
std::string proxy_for_scheme(std::string_view list, std::string_view scheme);

// A bypass list of the Internet settings ("<local>;*.example.com") in
// libcurl's form, which matches a name by its ending. Patterns that libcurl
// cannot express are left out.
std::string no_proxy_from_bypass(std::string_view bypass);

}  // namespace updater
