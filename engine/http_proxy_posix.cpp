#include "engine/http_proxy.hpp"

namespace updater {

// Here the environment variables are the system's settings, and libcurl
// reads them itself.
std::optional<ProxyChoice> system_proxy_for(const std::string&) { return std::nullopt; }

}  // namespace updater
