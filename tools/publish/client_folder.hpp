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
#include "tools/publish/chunk_store.hpp"
#include "tools/publish/game_tree.hpp"
#include "tools/publish/publish_file.hpp"
#include "tools/publish/signing.hpp"
#include "tools/publish/threads.hpp"

namespace updater::publish {

struct BuildOptions {
  std::string game_dir;
  std::string client_dir;  // must be missing or an empty folder
  unsigned threads = 0;    // 0: one per core
  ScanOptions scan;
  // Files of at least this many bytes are also cut into chunks, stored in
  // the client folder's chunk store, and their entries name their lists.
  std::uint64_t chunk_from = default_chunking_threshold;
  // The longest manifest that the updater's signed fetch reads.
  std::size_t max_document_size = updater::max_document_size;
};

struct BuildSummary {
  std::size_t files = 0;
  std::size_t compressed = 0;
  std::size_t chunked = 0;  // files cut into chunks
  std::uint64_t bytes = 0;
  // Names that common web servers refuse by default, and a site root that
  // could not get its empty index.html.
  std::vector<std::string> warnings;
};

// Writes the client folder. Throws RefusedTree before anything is written
// when the game folder holds a file that the updater would refuse or could
// not install; throws Failure on any other failure, after removing what it
// wrote. The output depends only on the game folder and the key, never on
// the number of threads or the order in which they finish.
BuildSummary build_client_folder(const BuildOptions& options, const SigningKey& key);

// Every path of the tree with every folder above it: "x" gets no compressed
// copy when "x.gz" is one of them.
std::set<std::string> names_in_tree(const std::vector<GameFile>& files);

// Creates the folders below `client_dir` that the files lie in.
void make_folders(const std::vector<GameFile>& files, const std::string& client_dir);

// The game manifest's bytes for `files` with their results, members in the
// files' order. Throws Failure when it would be longer than the updater reads.
std::string manifest_document(const std::vector<GameFile>& files, const std::vector<PublishedFile>& results,
                              std::size_t max_document_size);

// Writes manifest.json and manifest.json.sig into `client_dir`.
void write_signed_manifest(const std::string& client_dir, const std::string& bytes, const SigningKey& key);

}  // namespace updater::publish
