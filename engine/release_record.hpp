// This installation's record of the release that each client version last
// installed, a small file beside the settings file: one line per client,
// its access key and the release number. Written whole at each success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::string_view release_record_filename = "updater_releases.txt";

// The record's path: BASE_PATH joined with its name.
std::string release_record_path();

// The release recorded for `access_key`; nothing when the file or its line
// is missing. Throws Failure for a file that cannot be read or holds
// anything else than lines of an access key and a number.
std::optional<std::uint64_t> recorded_release(const std::string& file, std::string_view access_key);

// Sets the line of `access_key` to `release`, keeping the others, through
// the atomic install. Throws Failure.
void record_release(const std::string& file, std::string_view access_key, std::uint64_t release);

}  // namespace updater
