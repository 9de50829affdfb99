#include <cstdlib>

#include "platform/proxy_settings.hpp"

namespace updater::platform {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<InternetSettings> internet_settings() { return std::nullopt; }

// POSIX has no automatic configuration to ask.
struct ProxyScripts::Session {};

ProxyScripts::ProxyScripts() = default;
ProxyScripts::~ProxyScripts() = default;

std::optional<ScriptAnswer> ProxyScripts::ask(const std::string&, const std::string&) { return std::nullopt; }

std::string ProxyScripts::detect() { return {}; }

}  // namespace updater::platform
