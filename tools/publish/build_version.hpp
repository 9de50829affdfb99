// The version that a Windows build of the updater carries in its version
// resource, which the build takes from the deployment's updater_version.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace updater::publish {

// The file version of the PE image `image` (its VS_FIXEDFILEINFO, the four
// 16-bit fields read as one number, the highest first), or nothing when it
// is no PE image or carries no version resource. Reads nothing outside
// `image`, whatever its headers claim.
std::optional<std::uint64_t> windows_file_version(std::string_view image);

}  // namespace updater::publish
