// Where the system keeps its proxy settings: the process's environment, the
// user's Internet settings and their automatic configuration. The settings
// are handed over as the system holds them; what they mean for a request
// is the HTTP client's to decide. POSIX in proxy_settings_posix.cpp (the
// environment only), Windows in proxy_settings_win.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace updater::platform {

// The value of the process's environment variable `name`, nothing when it
// is not set. On Windows a name matches in any case.
std::optional<std::string> environment_variable(const char* name);

// A proxy list ("host:port" or "http=host:port;https=host:port") and a
// bypass list ("<local>;*.example.com") as the system writes them.
struct ProxyLists {
  std::string proxy;
  std::string bypass;
};

// The current user's Internet settings.
struct InternetSettings {
  bool auto_detect = false;          // the automatic configuration is to be detected
  std::string script;                // a configuration script's address, "" for none
  std::optional<ProxyLists> manual;  // the proxy set by hand, nothing for none
};

// The settings, read afresh; nothing when the system cannot give them (and
// always on POSIX, which has none).
std::optional<InternetSettings> internet_settings();

// What the automatic configuration answers for one URL.
struct ScriptAnswer {
  bool direct = false;  // the script sends the request direct
  ProxyLists lists;     // otherwise the proxies it names
};

// The system's automatic configuration, one session for the life of this
// object, so that the system's own cache of a downloaded script serves
// every question asked of it. Not safe for more than one thread at a time.
class ProxyScripts {
 public:
  ProxyScripts();
  ~ProxyScripts();
  ProxyScripts(const ProxyScripts&) = delete;
  ProxyScripts& operator=(const ProxyScripts&) = delete;

  // What the script at `script_url` answers for `url`, fetched without
  // credentials; nothing when it cannot be fetched or run.
  std::optional<ScriptAnswer> ask(const std::string& url, const std::string& script_url);

  // The address of a configuration script found by detection (DHCP, then
  // DNS); "" when none was found. Each call looks again, at the cost of many
  // system calls and, where nothing answers, its waits.
  std::string detect();

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace updater::platform
