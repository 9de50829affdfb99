// The install's own rules under the atomic install: the temporary file's
// name and place, the mode that an installed file takes, and the install
// with its source of names as a parameter. The file primitives themselves
// are platform/new_file.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace updater::detail {

// Renames `from` to `to` in one step, replacing a file at `to`. On POSIX
// `from` first takes the mode of an installed file (installed_mode): the
// temporary file's owner-only mode is right while it is being written, not
// for the file in its place.
void replace_file(const std::string& from, const std::string& to);

// The mode of an installed file on POSIX: what a new file gets under the
// file-creation mask `mask` (0666 less the mask), with the execute bits of
// the file that it replaces (`replaced_mode`, nothing when there was none),
// and, for the game's executable, execute bits wherever it can be read.
unsigned installed_mode(unsigned mask, std::optional<unsigned> replaced_mode, bool game_executable);

// The fresh-name rule: ".tmp_upd_" followed by 8 characters drawn evenly from
// [a-z0-9_], taken from `random`.
std::string temporary_name(const std::function<void(unsigned char*, std::size_t)>& random);

// The temporary file named `name` for an install at `local_path`: in the
// same folder, written as `local_path` writes that folder. A path without a
// folder part gives the bare name (on Windows "C:x" gives "C:" and the name,
// in the current folder of that drive).
std::string temporary_path_posix(std::string_view local_path, std::string_view name);
std::string temporary_path_windows(std::string_view local_path, std::string_view name);

// How many fresh names an install tries before it gives up.
inline constexpr int temporary_name_attempts = 16;

// The install with the source of temporary names as a parameter, so that
// tests can make a name collide.
void atomic_write_with_names(const std::string& local_path, std::string_view data,
                             const std::function<std::string()>& next_name);

}  // namespace updater::detail
