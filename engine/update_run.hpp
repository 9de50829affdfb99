// The update run behind "Check for Updates".
#pragma once

#include "engine/http.hpp"
#include "engine/window_port.hpp"

namespace updater {

enum class RunOutcome {
  Success,
  Security,  // a ManifestSecurityError; the "Update blocked" dialog was posted
  Failure,   // any other failure
  Restart,   // a new updater build takes over; the window closes
};

// Runs on the worker thread. Nothing is thrown out of it once its first
// status is posted; the front-end learns the outcome from what is posted,
// and the return value says the same for callers that want it plainly.
RunOutcome update_process(HttpClient& http, WindowPort& window);

}  // namespace updater
