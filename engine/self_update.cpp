#include "engine/self_update.hpp"

namespace updater {

// Until the self-update stage is in place, no build replaces itself: a
// development build never does, and a packaged build carries on with the
// game files on the running build.
SelfUpdateReport _check_self_update(HttpClient&, WindowPort&, const std::string&) {
  return SelfUpdateReport::NotLaunched;
}

bool _launch_self_update_helper(const std::string&, const std::string&) { return false; }

}  // namespace updater
