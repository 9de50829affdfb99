#include "platform/helper_script.hpp"

namespace updater::platform {

// The helper is a Windows batch script: elsewhere there is nothing that
// could run it, so nothing is written.
bool start_self_update_helper(const std::string&, const std::string&) { return false; }

}  // namespace updater::platform
