#include "platform/system_proxy.hpp"

namespace updater::platform {

// Here the environment variables are the system's settings, libcurl reads
// them itself, and there is nothing automatic to keep.
struct SystemProxy::Automatic {};

SystemProxy::SystemProxy() = default;
SystemProxy::~SystemProxy() = default;

std::optional<ProxyChoice> SystemProxy::choice_for(const std::string&) { return std::nullopt; }

}  // namespace updater::platform
