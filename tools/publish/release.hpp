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
#include "tools/publish/game_tree.hpp"
#include "tools/publish/signing.hpp"

namespace updater::publish {

// A new updater build announced by a release in place of the live one's.
struct NewUpdaterBuild {
  std::string build_file;
  std::int64_t version = 0;
  std::string filename;  // empty: the build's own name
};

// Where the list of changed URLs goes and how its lines begin.
struct PurgeOptions {
  // Put before each path ("https://updates.example.com:443"); empty: the
  // lines are paths from the site's root ("/ACCESS_KEY/data/a%20b.txt").
  std::string base_url;
  // The file written; empty: SITE/.releases/ACCESS_KEY/changed-urls.txt.
  std::string file;
};

struct SiteReleaseOptions {
  std::string game_dir;
  std::string site;
  std::string access_key;  // 64 lowercase hexadecimal digits
  unsigned threads = 0;    // 0: one per core
  ScanOptions scan;
  std::size_t keep = 5;  // releases kept, the live one included
  std::optional<NewUpdaterBuild> updater;
  PurgeOptions purge;
  // Reads every file of the staged release again, also those linked to
  // the live release's files, which were checked when that was made.
  bool verify_all = false;
  std::size_t max_document_size = updater::max_document_size;
  // Called with the staged release and its number once its documents are
  // written, before it is checked: what else is to be signed into it.
  std::function<void(const std::string& stage, unsigned number)> sign_stage;
};

// What players of one release meet in another.
struct PatchReport {
  std::vector<std::string> added;
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  // What a player of the earlier release downloads: the added and changed
  // files, each as the compressed copy where the updater uses one.
  std::uint64_t download_bytes = 0;
  // The signed documents the player fetches on every run.
  std::uint64_t document_bytes = 0;
  // The updater build, when the release announces a newer one.
  std::uint64_t updater_build_bytes = 0;
  // Every URL path below the site whose content differs ("/KEY/a%20b.txt").
  std::vector<std::string> changed_urls;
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
};

// Stages release n+1 from the game folder, with unchanged files and their
// compressed copies hard-linked to the live release's, carries the live
// updater manifest, its signature and the build over (or publishes
// `options.updater`), checks the staged release, switches to it and removes
// the releases beyond `keep`. A SITE/ACCESS_KEY that is a folder made by
// `build` becomes release 1 in the same switch. Throws RefusedTree or
// Failure; the live release is then untouched and nothing staged is left.
SwitchResult release_client_folder(const SiteReleaseOptions& options, const SigningKey& key);

// Switches to release `to`, or to the highest release below the live one.
// `before_switch`, when given, is called with the release's folder under
// the client folder's lock, before the switch.
SwitchResult roll_back(const std::string& site, const std::string& access_key, std::optional<unsigned> to,
                       const PurgeOptions& purge,
                       const std::function<void(const std::string& release_dir)>& before_switch = {});

struct ReleaseInfo {
  unsigned number = 0;
  std::string date;  // UTC, "2026-12-31 18:00:00"
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::string updater_version;  // as the updater manifest writes it; empty when there is none
  bool live = false;
};

// The kept releases, lowest number first.
std::vector<ReleaseInfo> list_releases(const std::string& site, const std::string& access_key);

}  // namespace updater::publish
