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

// Writes `data` as a file that this call makes at `path`, for data that must
// never land in a file made by anyone else, nor replace one: any entry of
// that name, a link included, is left as it is and refused with
// std::errc::file_exists. On POSIX the file is readable by its owner alone
// (mode 0600, narrowed by the file-creation mask); on Windows it takes the
// access rules of its folder. The data is on the disk when the call returns.
// On any other failure the file is removed and the file system's failure
// passes on (std::system_error).
void write_new_file(const std::string& path, std::string_view data);

}  // namespace updater
