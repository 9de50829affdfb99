// Which proxy a request goes through. libcurl reads the proxy environment
// variables itself; on Windows the program decides: the same variables,
// read as libcurl reads them, and when none of them is set the user's
// Internet settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct ProxyChoice {
  std::string proxy;     // "" goes direct; otherwise "host:port" or a proxy URL
  std::string no_proxy;  // hosts that go direct, as a comma-separated list
  // The port of a proxy that names none: libcurl's for the environment's.
  std::string default_port = "1080";
};

// The system's proxy settings as one client (made once per update run)
// asks them. The variables and the Internet settings are read afresh for
// every request. The automatic configuration's detection is asked at the
// first request that needs it, and what it found (a configuration script's
// address, or none) stands for the rest of the client's life; a script is
// asked for every URL, since it may answer each differently. Nothing is
// kept beyond the client: the next run asks again.
class SystemProxy {
 public:
  SystemProxy();
  ~SystemProxy();
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  // The proxy for `url` from the system's own settings, or nothing when
  // libcurl's handling of the environment is to decide.
  std::optional<ProxyChoice> choice_for(const std::string& url);

 private:
  // What the system keeps of its automatic configuration.
  struct Automatic;
  std::unique_ptr<Automatic> automatic_;
};

// The value of an environment variable, nothing when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The choice that the proxy variables make for a request with `scheme`
// ("http", "https"), as libcurl reads them: "http_proxy" (only in lower
// case), "https_proxy" or "HTTPS_PROXY", then "all_proxy" or "ALL_PROXY";
// "no_proxy" or "NO_PROXY" for the hosts that go direct. Nothing when none
// of these variables holds a value: the Internet settings then decide.
std::optional<ProxyChoice> proxy_from_environment(std::string_view scheme, const EnvironmentReader& read);

// Whether `host` (as it stands in a URL, an IPv6 address in brackets) goes
// direct under a no_proxy list, matched as libcurl matches it: "*" for
// every host; a name for itself and every name that ends in "." and it (a
// leading dot is the same); an address for itself, an IPv4 address also by
// a prefix such as "10.0.0.0/8".
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

// The "host:port" of a proxy given as "host", "host:port" or
// "http://[user@]host[:port][/]", with `default_port` where it names none.
// Nothing for a proxy of another kind ("socks5://", "https://"), which
// the Windows build cannot speak.
std::optional<std::string> http_proxy_server(std::string_view proxy, std::string_view default_port);

// The entry for `scheme` ("http", "https") of a proxy list as the Internet
// settings hold it: "host:port" for every scheme, or entries such as
// "http=host:port;https=host:port". "" when the list names none.
std::string proxy_for_scheme(std::string_view list, std::string_view scheme);

// A bypass list of the Internet settings ("<local>;*.example.com") in
// libcurl's form, which matches a name by its ending. Patterns that libcurl
// cannot express are left out.
std::string no_proxy_from_bypass(std::string_view bypass);

}  // namespace updater
