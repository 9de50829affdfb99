// Reading a whole local file. Only a regular file is opened: a named pipe or
// a device at the path would hold the caller until some other program
// answers, and a folder holds no text. The file is opened as the digest
// opens it (regular_file.hpp).
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace updater::platform {

// No bound on what a read takes.
inline constexpr std::size_t unbounded_read = std::numeric_limits<std::size_t>::max() - 1;

// The contents of the regular file at `path` (UTF-8), links followed, but no
// more than `limit` + 1 bytes of them: one byte past the limit tells the
// caller that the file is too long, without reading the rest of it. Nothing
// when there is no regular file there or it cannot be read. Never throws for
// a reason of the file system.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit = unbounded_read);

}  // namespace updater::platform
