// Staging one game file into a new release: linked to the live release's
// copy when its content is the same, published anew and checked as the
// updater reads it when not.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/publish/chunk_store.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/game_tree.hpp"
#include "tools/publish/patch_report.hpp"
#include "tools/publish/staged_checks.hpp"
#include "tools/publish/verify.hpp"

namespace updater::publish {

// What staging one file did.
struct StagedFile {
  enum class How {
    Published,       // published anew
    Linked,          // the live release's file linked, without a compressed copy
    LinkedWithCopy,  // the live release's file and its compressed copy linked
  } how = How::Published;
  PublishedFile published;  // what its manifest entry says
  std::string sha256;       // of its content, for the next release
  // Published anew and checked as it was staged, with what that check found.
  bool checked = false;
  std::vector<std::string> problems;

  // The files linked: the file, and its compressed copy.
  std::size_t links() const noexcept { return how == How::Published ? 0 : how == How::Linked ? 1 : 2; }
};

// What every file of one release is staged against. Read by every thread.
struct Staging {
  std::string dir;                                                             // the staged release
  const ReleaseDocuments* live = nullptr;                                      // the live release, or none
  const std::unordered_map<std::string, std::string>* live_digests = nullptr;  // its SHA-256 by path
  ClientSource* stage = nullptr;  // `dir` as the updater reads it
  VerifyOptions check;
  unsigned threads = 1;     // the compressed copy of a large file is made on this many
  bool verify_all = false;  // the whole release is checked afterwards; no file now
  // Whether files that look changed are first read beside their live copy.
  bool compare_with_live = false;
  // The store that the client folder's releases share, and the size from
  // which a file is cut into it; no store: nothing is cut.
  const ChunkStore* chunks = nullptr;
  std::uint64_t chunk_from = default_chunking_threshold;
};

// Stages `file` below `staging.dir`, its folders made. A file of at least
// `staging.chunk_from` bytes is cut into `staging.chunks`, unless it is
// linked and the store already holds the live entry's list. A file that
// `looks_changed` and has a live copy of its size (1 MiB or more) is read
// beside it first when `staging.compare_with_live`: one that differs is
// published without a second read. `background` lowers the calling
// thread's priority before the digest of a file that does not look changed.
// Throws Failure when the file cannot be read or written, and when it
// changed while it was read.
StagedFile stage_file(const Staging& staging, const GameFile& file, bool may_compress, bool looks_changed,
                      bool background);

}  // namespace updater::publish
