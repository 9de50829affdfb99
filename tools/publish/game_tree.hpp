// The files of a game folder as a client folder will publish them, each
// checked against what the updater accepts and can install.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/failure.hpp"

namespace updater::publish {

struct GameFile {
  std::string rel_path;  // the manifest path: components joined with "/"
  std::string source;    // where the bytes are read from
  std::uint64_t size = 0;
  // When the file was last written, in nanoseconds since 1970, as the scan
  // found it; only the order of a release's work depends on it.
  std::int64_t written_ns = 0;
};

// Everything wrong with a game folder, one line per file, each naming it.
class RefusedTree : public Failure {
 public:
  explicit RefusedTree(std::vector<std::string> problems);
  const std::vector<std::string>& problems() const noexcept { return problems_; }

 private:
  std::vector<std::string> problems_;
};

struct ScanOptions {
  // A file larger than this cannot be installed by the updater, which reads
  // at most MAX_DECOMPRESSED_SIZE bytes of a file.
  std::uint64_t max_file_size = 536870912;
  // The updater's own file name in the installation root. A game file of
  // that name would be the running updater's file, which the install cannot
  // replace on Windows: every run would end at it.
  std::string updater_name = "updater.exe";
};

// The regular files under `game_dir`, in byte order of their manifest paths.
// A symbolic link to a regular file inside the folder is published as a copy
// of that file under the link's own name; a link to a folder, a link whose
// target is missing or lies outside the folder, and every special file are
// refused. Empty folders publish nothing. Throws RefusedTree listing every
// problem found, or Failure when the folder cannot be read.
std::vector<GameFile> scan_game_folder(const std::string& game_dir, const ScanOptions& options = {});

// The names that a client folder keeps for its own documents at its root.
bool is_document_name(std::string_view rel_path);

}  // namespace updater::publish
