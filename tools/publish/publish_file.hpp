// Publishing one game file into a client folder: its copy and, where it
// pays, its compressed copy, each written new and readable by all, with the
// digests that its manifest entry gives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/manifest_entry.hpp"
#include "tools/publish/game_tree.hpp"

namespace updater::publish {

// A compressed copy pays when it is at most nine tenths of the file's size.
bool compression_pays(std::uint64_t file_size, std::uint64_t compressed_size) noexcept;

// Writes `bytes` to `path` through a temporary file beside it and one rename.
void write_file_atomically(const std::string& path, std::string_view bytes);

// What publishing one game file found and wrote.
struct PublishedFile {
  std::string hash;
  std::uint64_t size = 0;
  bool compressed = false;
  std::string compressed_hash;
  // Where each block's deflate data ends in a compressed copy made on
  // several threads at once (block_gzip_copy); empty for any other.
  std::vector<std::uint64_t> copy_block_ends;
  // The SHA-256 of the file's chunk list in the client folder's chunk
  // store, for a file that was cut into chunks.
  std::optional<std::string> chunk_list;
  // For a file below the chunking size that a pack holds: the SHA-256 of
  // its bytes, its object's name there.
  std::optional<std::string> sha256;
  // The packs that hold the file's objects, written by the release.
  std::vector<PackRef> packs;
};

// Copies `file` to its manifest path below `client_dir` (a new file, never
// one that was there) with its gzip copy beside it when `may_compress` and
// the copy pays. One read of the game file feeds both and the digests.
// With `gzip_threads` above 1 the copy of a file larger than 4 MiB is made
// on that many threads (BlockGzipWriter's bytes); while the memory allows,
// its copy, its digest and every block of its compressed copy are made at
// once, each from reads of its own, and the result names where each block
// ends. `on_file_staged`, when given, is called, on any thread, once the
// copy is written and closed, before the compressed copy is.
PublishedFile publish_game_file(const GameFile& file, const std::string& client_dir, bool may_compress,
                                unsigned gzip_threads = 1, const std::function<void()>& on_file_staged = {});

// The manifest entry of a published file.
ManifestEntry manifest_entry(const PublishedFile& published);

}  // namespace updater::publish
