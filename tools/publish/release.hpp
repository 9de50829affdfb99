// Releases of one client folder on a live download site. SITE/ACCESS_KEY is
// a symbolic link to SITE/.releases/ACCESS_KEY/N, the live one of the kept
// releases; a new release is staged beside it, checked as the updater reads
// it, and only then made live by one rename of that link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/signed_fetch.hpp"
#include "tools/publish/chunk_store.hpp"
#include "tools/publish/game_tree.hpp"
#include "tools/publish/patch_report.hpp"
#include "tools/publish/signing.hpp"

namespace updater::publish {

// A new updater build announced by a release in place of the live one's.
struct NewUpdaterBuild {
  std::string build_file;
  std::int64_t version = 0;
  std::string filename;  // empty: the build's own name
};

// The `release` command's options.
struct ReleaseOptions {
  std::string game_dir;
  std::string site;
  std::string access_key;  // 64 lowercase hexadecimal digits
  unsigned threads = 0;    // 0: one per core
  ScanOptions scan;
  std::size_t keep = 5;  // releases kept, the live one included
  // Files of at least this many bytes are cut into the store that the
  // releases share.
  std::uint64_t chunk_from = default_chunking_threshold;
  std::optional<NewUpdaterBuild> updater;
  PurgeOptions purge;
  // Reads every file of the staged release again, also those linked to
  // the live release's files, which were checked when that was made.
  bool verify_all = false;
  std::size_t max_document_size = updater::max_document_size;
  // An access key with neither releases nor a client folder on the site is
  // taken only with this: a mistyped one would start a new client.
  bool new_client = false;
  // Stages and checks the release and gives its patch report, then removes
  // the stage: the site is left as it was.
  bool dry_run = false;
  // Called with the staged release and its number once its documents are
  // written, before it is checked: what else is to be signed into it.
  std::function<void(const std::string& stage, unsigned number)> sign_stage = {};
  // Called once the game folder is scanned, before any file is read: a
  // file written from then on until it is staged fails the release.
  std::function<void()> after_scan = {};
};

// The `rollback` command's options.
struct RollbackOptions {
  std::string site;
  std::string access_key;
  std::optional<unsigned> to;  // nothing: the highest release below the live one
  PurgeOptions purge;
  bool dry_run = false;  // the patch report alone; nothing switched or written
  // Called with the release's folder under the client folder's lock, before
  // the switch; not in a dry run.
  std::function<void(const std::string& release_dir)> before_switch = {};
};

// The `releases` command's options.
struct ReleasesOptions {
  std::string site;
  std::string access_key;
};

struct SwitchResult {
  unsigned number = 0;               // the release now live
  std::optional<unsigned> previous;  // the one live before
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t linked = 0;  // files (and copies) hard-linked to the previous release
  PatchReport report;
  std::string purge_list;         // the file the changed URLs went to
  std::vector<unsigned> removed;  // releases removed as older than the kept ones
  bool dry_run = false;           // nothing was switched, written or removed
  // Game file names that common web servers refuse to serve by default.
  std::vector<std::string> warnings;
};

// Stages release n+1 from the game folder, with unchanged files and their
// compressed copies hard-linked to the live release's, carries the live
// updater manifest, its signature and the build over (or publishes
// `options.updater`), checks the staged release, switches to it and removes
// the releases beyond `keep`. A SITE/ACCESS_KEY that is a folder made by
// `build` becomes release 1 in the same switch. Throws RefusedTree or
// Failure; the live release is then untouched and nothing staged is left.
// A game file whose size or time of last write differs, once it has been
// read, from what the scan found fails the release: what was read of it
// may be cut off.
SwitchResult release_client_folder(const ReleaseOptions& options, const SigningKey& key);

// Switches to release `options.to`, or to the highest release below the
// live one. The patch report counts the compressed copies that the players
// of the release switched to use, by the size limit it was made with.
SwitchResult roll_back(const RollbackOptions& options);

struct ReleaseInfo {
  unsigned number = 0;
  std::string date;  // UTC, "2026-12-31 18:00:00"
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::string updater_version;  // as the updater manifest writes it; empty when there is none
  bool live = false;
};

// The kept releases, lowest number first.
std::vector<ReleaseInfo> list_releases(const ReleasesOptions& options);

}  // namespace updater::publish
