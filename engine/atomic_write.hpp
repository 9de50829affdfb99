// The atomic install: a fresh temporary file beside the target, written
// whole, then renamed over the target in one step.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// Writes `data` as the whole new content of `local_path`. The folder must
// exist. On failure the temporary file is removed and the file system's
// failure passes on (std::system_error); the file at `local_path` is then
// unchanged.
void _atomic_write(const std::string& local_path, std::string_view data);

}  // namespace updater
