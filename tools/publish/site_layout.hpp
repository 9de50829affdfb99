// Where a live download site keeps one client folder's releases, which of
// them is live, which are kept, and how the old ones go. SITE/ACCESS_KEY is
// a symbolic link to SITE/.releases/ACCESS_KEY/N, the live one of the kept
// releases: the numbered folders there. Beside each lies N.json, its record,
// and N.sha256, each file's SHA-256 for the next release to compare.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace updater::publish {

// Throws Failure unless `key` is 64 lowercase hexadecimal digits.
void check_access_key(const std::string& key);

// The places of one client folder's releases on the site. Throws Failure
// for a bad access key or a site that is not a folder.
struct SiteLayout {
  SiteLayout(const std::string& site_dir, const std::string& key);

  std::string release_dir(unsigned n) const;
  std::string record(unsigned n) const;
  std::string digests(unsigned n) const;
  // Where release n is made before it is kept.
  std::string stage_dir(unsigned n) const;
  std::string link_text_for(unsigned n) const;
  std::string default_purge_list() const;
  std::string lock_file() const;

  std::filesystem::path site;
  std::string access_key;
  std::string live_link;
  std::filesystem::path releases;
};

// The number that a kept release's folder is named by, or nothing.
std::optional<unsigned> release_number(const std::string& name);

// The kept releases, lowest first: the numbered folders, nothing else.
std::vector<unsigned> kept_releases(const SiteLayout& layout);

struct LiveState {
  enum class Kind { None, Release, BuiltFolder } kind = Kind::None;
  unsigned number = 0;  // Kind::Release
  std::string dir;
};

// What SITE/ACCESS_KEY is now. Throws Failure when it is neither missing, a
// folder made by build, nor a link to a kept release.
LiveState live_state(const SiteLayout& layout);

// What a release notes of itself besides its documents.
struct ReleaseRecord {
  std::string date;  // UTC, "2026-12-31 18:00:00"
  // The largest file that the release's players download (--max-size when
  // it was made); nothing for a release recorded before that was noted.
  std::optional<std::uint64_t> max_file_size;
};
void write_release_record(const SiteLayout& layout, unsigned n, const ReleaseRecord& record);
// Nothing when the record is missing or unreadable.
std::optional<ReleaseRecord> read_release_record(const SiteLayout& layout, unsigned n);

// Removes release n. Its folder first leaves the kept releases by one
// rename to a name that is none of theirs, then its record and digests go,
// and the folder last: a process killed at any step leaves every kept
// release whole.
void remove_release(const SiteLayout& layout, unsigned n, const std::function<void()>& after_each_step = {});

// Keeps `live` and the highest others up to `keep` in all, and removes the
// rest as remove_release does. `after_each_step`, when given, is called
// after each step of every removal. Gives the numbers removed.
std::vector<unsigned> prune_releases(const SiteLayout& layout, std::size_t keep, unsigned live,
                                     const std::function<void()>& after_each_step = {});

// Removes what a stopped release or removal left: staged releases, folders
// that had left the kept ones, and records without a release.
void clear_leftovers(const SiteLayout& layout);

// An empty index.html in each folder whose listing would show the access
// keys (the site's root, SITE/.releases, SITE/.releases/ACCESS_KEY), where
// there is none: a server that lists folders then shows nothing there. A
// file of that name that is there already is left as it is.
void guard_listings(const SiteLayout& layout);
void guard_listing(const std::string& folder);

}  // namespace updater::publish
