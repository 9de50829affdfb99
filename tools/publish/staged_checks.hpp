// The checks of a release's files as they are staged, each of which shows
// a sound file without holding it whole: what verify_game_file would find,
// told faster. False from any of them means only that this could not be
// shown; the caller then runs verify_game_file, which says what is wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/manifest_entry.hpp"
#include "tools/publish/verify.hpp"

namespace updater::publish {

// A file's length and MD5, as one read of it found them.
struct StagedFileDigest {
  std::uint64_t size = 0;
  std::string md5_hex;
};

// The file at `path` read once, each piece also handed to `also` when
// given: nothing when it is not a regular file, cannot be read, or has more
// than `limit` bytes.
std::optional<StagedFileDigest> digest_staged_file(const std::string& path, std::uint64_t limit,
                                                   const std::function<void(std::string_view)>& also = {});

// Whether verify_game_file finds no problem with the game file at
// `rel_path` itself under `entry`, where `file` is what digest_staged_file
// found in it.
bool staged_file_verifies(const VerifyOptions& options, const std::string& rel_path,
                          const ManifestEntry& entry, const StagedFileDigest& file);

// Whether verify_game_file finds no problem with the compressed copy of the
// game file at `rel_path` below the client folder `dir` under `entry`, told
// without holding the copy or the file in memory: `copy_block_ends` are
// those of a copy that block_gzip_copy made, which is decoded block by block
// on several threads beside the reading of its digest. True for an entry
// without a copy. False whenever this cannot show that all is well;
// verify_game_file then says what is wrong.
bool staged_copy_verifies(const std::string& dir, const VerifyOptions& options, const std::string& rel_path,
                          const ManifestEntry& entry, const std::vector<std::uint64_t>& copy_block_ends);

}  // namespace updater::publish
