// Making a client folder from a game folder: every file copied under its
// manifest path, compressed copies where they pay, the game manifest and its
// signature file.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/manifest_entry.hpp"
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
  // Names that common web servers refuse by default, and a site root that
  // could not get its empty index.html.
  std::vector<std::string> warnings;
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

// What publishing one game file found and wrote.
struct PublishedFile {
  std::string hash;
  std::uint64_t size = 0;
  bool compressed = false;
  std::string compressed_hash;
  // Where each block's deflate data ends in a compressed copy made on
  // several threads at once (block_gzip_copy); empty for any other.
  std::vector<std::uint64_t> copy_block_ends;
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

// Every path of the tree with every folder above it: "x" gets no compressed
// copy when "x.gz" is one of them.
std::set<std::string> names_in_tree(const std::vector<GameFile>& files);

// Creates the folders below `client_dir` that the files lie in.
void make_folders(const std::vector<GameFile>& files, const std::string& client_dir);

// Runs `task` for every index of `files` on `threads` threads (0: one per
// core): the files marked in `first` before the others, larger files first
// within each. The first failure in manifest order is rethrown once every
// thread has stopped.
void for_each_file(const std::vector<GameFile>& files, unsigned threads,
                   const std::function<void(std::size_t)>& task, const std::vector<bool>& first = {});

// The manifest entry of a published file.
ManifestEntry manifest_entry(const PublishedFile& published);

// The game manifest's bytes for `files` with their results, members in the
// files' order. Throws Failure when it would be longer than the updater reads.
std::string manifest_document(const std::vector<GameFile>& files, const std::vector<PublishedFile>& results,
                              std::size_t max_document_size);

// Writes manifest.json and manifest.json.sig into `client_dir`.
void write_signed_manifest(const std::string& client_dir, const std::string& bytes, const SigningKey& key);

}  // namespace updater::publish
