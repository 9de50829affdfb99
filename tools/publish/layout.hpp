// The names and numbers that a client folder is laid out by, shared by every
// command of the publisher and by the updater that reads what it writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace updater::publish {

// The signed documents at the root of a client folder.
inline constexpr char manifest_name[] = "manifest.json";
inline constexpr char manifest_signature_name[] = "manifest.json.sig";
inline constexpr char updater_manifest_name[] = "updater_manifest.json";
inline constexpr char updater_manifest_signature_name[] = "updater_manifest.json.sig";

// A game file's compressed copy lies at its path followed by this.
inline constexpr char compressed_suffix[] = ".gz";

inline std::string compressed_path(std::string_view path) { return std::string(path) + compressed_suffix; }

// The updater's MAX_DECOMPRESSED_SIZE unless the deployment sets another:
// the largest file it downloads.
inline constexpr std::uint64_t default_max_file_size = 536870912;

// A file larger than this is a large file: its compressed copy is made on
// every thread at once, and a release checks it as it is staged.
inline constexpr std::uint64_t large_file_size = std::uint64_t{4} << 20;

}  // namespace updater::publish
