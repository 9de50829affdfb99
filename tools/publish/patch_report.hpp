// What players of one release meet in another: the files added, changed
// and removed, what they download, and the URLs whose content changed, read
// from the two releases' documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/manifest_entry.hpp"
#include "engine/updater_manifest.hpp"

namespace updater::publish {

// Where the list of changed URLs goes and how its lines begin.
struct PurgeOptions {
  // Put before each path ("https://updates.example.com:443"); empty: the
  // lines are paths from the site's root ("/ACCESS_KEY/data/a%20b.txt").
  std::string base_url;
  // The file written; empty: SITE/.releases/ACCESS_KEY/changed-urls.txt.
  std::string file;
};

struct PatchReport {
  std::vector<std::string> added;
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  // What a player of the earlier release downloads: the added and changed
  // files, each as the compressed copy where the updater uses one, or as
  // the chunk list and the chunks that its copy lacks where the updater
  // rebuilds it from them.
  std::uint64_t download_bytes = 0;
  // The same player where its updater takes the packs that cost less than
  // the objects it would use from them fetched one by one: the packs, and
  // each object or file that none of them holds, one request each.
  // Counted only when a file to download names a pack that it may take.
  bool takes_packs = false;
  std::size_t packs_fetched = 0;
  std::uint64_t pack_bytes = 0;
  std::uint64_t with_packs_bytes = 0;
  std::size_t with_packs_requests = 0;
  // The signed documents the player fetches on every run.
  std::uint64_t document_bytes = 0;
  // The updater build, when the release announces a newer one.
  std::uint64_t updater_build_bytes = 0;
  // Every URL path below the site whose content differs ("/KEY/a%20b.txt").
  std::vector<std::string> changed_urls;
};

// One release as its documents describe it.
struct ReleaseDocuments {
  std::string dir;
  std::vector<std::pair<std::string, ManifestEntry>> entries;
  std::unordered_map<std::string_view, std::size_t> index;
  std::string manifest_bytes;
  std::string signature_bytes;
  std::optional<std::string> updater_manifest_bytes;
  std::optional<std::string> updater_signature_bytes;
  std::optional<UpdaterManifest> updater;

  const ManifestEntry* find(const std::string& path) const {
    auto it = index.find(path);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
};

// Reads the documents of the release in `dir`. An entry that the updater
// could not use is kept as an empty entry: nothing links to it, and a
// player meets it as changed. Throws Failure when the game manifest is
// missing, unreadable or not a JSON object.
ReleaseDocuments load_release_documents(const std::string& dir);

// What a player of `from` (nothing: a new player) meets in `to`, the
// releases of the client folder `access_key`, whose updater downloads no
// file larger than `max_file_size`. `from_release` is the number of
// `from`: the packs of later releases hold what its players lack.
PatchReport patch_report(const std::optional<ReleaseDocuments>& from, const ReleaseDocuments& to,
                         const std::string& access_key, std::uint64_t max_file_size,
                         std::uint64_t from_release = 0);

// Writes the report's changed URLs, one a line after `purge.base_url`, to
// `purge.file`, or to `default_file` when that is empty; gives the file.
std::string write_purge_list(const std::string& default_file, const PurgeOptions& purge,
                             const PatchReport& report);

// The bytes of the regular file at `path`, up to `limit`; nothing when
// there is none. Throws Failure when it cannot be read.
std::optional<std::string> read_if_regular(const std::string& path, std::size_t limit);
bool is_regular(const std::string& path);
// 0 for what has no size.
std::uint64_t size_of(const std::string& path);

}  // namespace updater::publish
