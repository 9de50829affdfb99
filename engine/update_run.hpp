// The update run behind "Check for Updates".
#pragma once

#include <functional>
#include <string>

#include "engine/http.hpp"
#include "engine/self_update.hpp"
#include "engine/window_port.hpp"

namespace updater {

enum class RunOutcome {
  Success,
  Security,  // a ManifestSecurityError; the "Update blocked" dialog was posted
  Failed,    // any other failure
  Restart,   // a new updater build takes over; the window closes
};

// Runs on the worker thread. Nothing is thrown out of it once its first
// status is posted; the front-end learns the outcome from what is posted,
// and the return value says the same for callers that want it plainly.
RunOutcome update_process(HttpClient& http, WindowPort& window);

// The self-update stage that a run passes through. The product's is
// _check_self_update; tests put in the same stage for an executable of
// their own and a launcher that starts nothing.
using SelfUpdateStage =
    std::function<SelfUpdateReport(HttpClient& http, WindowPort& window, const std::string& client_url)>;

RunOutcome update_process(HttpClient& http, WindowPort& window, const SelfUpdateStage& self_update_stage);

// What the security and the failure outcome hand back: "Check for Updates"
// enabled, then the selector; "Play" stays disabled.
void hand_back_after_failure(WindowPort& window);

// The failure outcome: the status "Error: {description}", then the controls
// handed back. Also for a run that cannot begin at all.
RunOutcome end_in_failure(WindowPort& window, const std::string& description);

}  // namespace updater
