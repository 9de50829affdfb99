// Reading a whole local file. Only a regular file is opened: a named pipe or
// a device at the path would hold the caller until some other program
// answers, and a folder holds no text. POSIX in file_read_posix.cpp,
// Windows in file_read_win.cpp.
#pragma once

#include <optional>
#include <string>

namespace updater::platform {

// The contents of the regular file at `path` (UTF-8), links followed;
// nothing when there is none there or it cannot be read. Never throws for a
// reason of the file system.
std::optional<std::string> read_regular_file(const std::string& path);

}  // namespace updater::platform
