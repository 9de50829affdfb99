// Making a client folder from a game folder: every file copied under its
// manifest path, compressed copies where they pay, the game manifest and its
// signature file.
#pragma once

#include <cstdint>
#include <string>

#include "engine/signed_fetch.hpp"
#include "tools/publish/game_tree.hpp"
#include "tools/publish/signing.hpp"

namespace updater::publish {

struct BuildOptions {
  std::string game_dir;
  std::string client_dir;  // must be missing or an empty folder
  unsigned threads = 0;    // 0: one per core
  ScanOptions scan;
  // The longest manifest that the updater's signed fetch reads.
  std::size_t max_document_size = updater::max_document_size;
};

struct BuildSummary {
  std::size_t files = 0;
  std::size_t compressed = 0;
  std::uint64_t bytes = 0;
};

// A compressed copy pays when it is at most nine tenths of the file's size.
bool compression_pays(std::uint64_t file_size, std::uint64_t compressed_size) noexcept;

// Writes the client folder. Throws RefusedTree before anything is written
// when the game folder holds a file that the updater would refuse or could
// not install; throws Failure on any other failure, after removing what it
// wrote. The output depends only on the game folder and the key, never on
// the number of threads or the order in which they finish.
BuildSummary build_client_folder(const BuildOptions& options, const SigningKey& key);

// Writes `bytes` to `path` through a temporary file beside it and one rename.
void write_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace updater::publish
