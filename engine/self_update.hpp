// The self-update stage: the signed updater manifest, a newer build fetched
// and verified, installed beside the executable, and the helper script that
// moves it into place once this process has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "engine/http.hpp"
#include "engine/window_port.hpp"

namespace updater {

enum class SelfUpdateReport { NotLaunched, Launched };

// How long after a helper's launch a start of the old build counts as the
// same attempt come back: far beyond the helper's hundred passes of a second.
inline constexpr std::chrono::minutes helper_attempt_window{10};

// Called once per run with the client folder URL. Lets ManifestSecurityError
// through, and an ordinary failure for a verified manifest that is not an
// object; every other reason for not updating reports NotLaunched. When a
// helper launched within helper_attempt_window for the announced build left
// its script or the build behind, the stage says so, removes both and
// reports NotLaunched without a download.
SelfUpdateReport _check_self_update(HttpClient& http, WindowPort& window, const std::string& base_url);

// Starts the helper for the new build; true when it was started. Throws when
// it could not be.
using HelperLauncher =
    std::function<bool(const std::string& executable_path, const std::string& new_build_path)>;

// The same stage for the executable at `executable_path`, with `launch` in
// place of _launch_self_update_helper. The product passes the running
// executable; tests pass a file of their own.
SelfUpdateReport _check_self_update(HttpClient& http, WindowPort& window, const std::string& base_url,
                                    const std::string& executable_path, const HelperLauncher& launch);

// Windows: writes the helper script beside the executable and starts it
// detached. Elsewhere: puts a new build that runs on this system in the
// executable's place and has it started once this process has ended. True
// when started. Throws when the script cannot be written or the command
// interpreter cannot be started, or when the build is not a program for
// this system or cannot be moved into place.
bool _launch_self_update_helper(const std::string& executable_path, const std::string& new_build_path);

}  // namespace updater
