// The files of a game folder as a client folder will publish them, each
// checked against what the updater accepts and can install.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.hpp"
#include "tools/publish/layout.hpp"
#include "trust/errors.hpp"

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
  std::uint64_t max_file_size = default_max_file_size;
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

// A game file read from its start, in pieces: how every unit of the
// publisher reads one.
class GameFileReader {
 public:
  // Throws Failure "PATH: cannot open: WHY" when it cannot be opened as a
  // regular file.
  explicit GameFileReader(const GameFile& file);
  // The next `size` bytes into `buffer`, fewer only at the end: empty
  // there. Throws Failure "PATH: cannot read: WHY".
  std::string_view next(char* buffer, std::size_t size);

 private:
  const GameFile& file_;
  std::optional<platform::RegularFile> in_;
};

// The next `size` bytes of `in` into `buffer`, fewer only at its end, or
// nothing when the read fails.
std::optional<std::size_t> read_full(platform::RegularFile& in, char* buffer, std::size_t size);

// What served_name_warning says of each file, in the files' order.
std::vector<std::string> served_name_warnings(const std::vector<GameFile>& files);

// The names that a client folder keeps for its own documents at its root.
bool is_document_name(std::string_view rel_path);

}  // namespace updater::publish
