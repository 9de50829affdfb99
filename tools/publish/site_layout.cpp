#include "tools/publish/site_layout.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "config/failure.hpp"
#include "engine/signed_fetch.hpp"
#include "platform/file_read.hpp"
#include "platform/new_file.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/path_rules.hpp"
#include "tools/publish/site_links.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

constexpr char stage_prefix[] = ".stage-";
constexpr char removed_prefix[] = ".removed-";

bool is_number_file(const std::string& name, const std::string& suffix) {
  return name.ends_with(suffix) && release_number(name.substr(0, name.size() - suffix.size())).has_value();
}

}  // namespace

void check_access_key(const std::string& key) {
  const bool hex = key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) throw Failure(shown_name(key) + ": an access key is 64 lowercase hexadecimal digits");
}

SiteLayout::SiteLayout(const std::string& site_dir, const std::string& key)
    : site(site_dir), access_key(key) {
  check_access_key(key);
  std::error_code ec;
  if (!fs::is_directory(site, ec)) throw Failure(site_dir + ": the site is not a folder");
  live_link = (site / key).native();
  releases = site / ".releases" / key;
}

std::string SiteLayout::release_dir(unsigned n) const { return (releases / std::to_string(n)).native(); }
std::string SiteLayout::record(unsigned n) const {
  return (releases / (std::to_string(n) + ".json")).native();
}
// "HEX PATH" lines.
std::string SiteLayout::digests(unsigned n) const {
  return (releases / (std::to_string(n) + ".sha256")).native();
}
std::string SiteLayout::stage_dir(unsigned n) const {
  return (releases / (stage_prefix + std::to_string(n))).native();
}
std::string SiteLayout::link_text_for(unsigned n) const {
  return ".releases/" + access_key + "/" + std::to_string(n);
}
std::string SiteLayout::default_purge_list() const { return (releases / "changed-urls.txt").native(); }
std::string SiteLayout::lock_file() const { return (releases / ".lock").native(); }

std::optional<unsigned> release_number(const std::string& name) {
  if (name.empty() || name.size() > 9 || name.front() == '0') return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return static_cast<unsigned>(std::stoul(name));
}

std::vector<unsigned> kept_releases(const SiteLayout& layout) {
  std::vector<unsigned> numbers;
  std::error_code ec;
  for (fs::directory_iterator it(layout.releases, ec), end; !ec && it != end; it.increment(ec)) {
    const auto n = release_number(it->path().filename().native());
    std::error_code st_ec;
    if (n && fs::is_directory(fs::symlink_status(it->path(), st_ec))) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

LiveState live_state(const SiteLayout& layout) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(layout.live_link, ec);
  LiveState live;
  if (!fs::exists(st)) return live;
  if (fs::is_directory(st)) {
    live.kind = LiveState::Kind::BuiltFolder;
    live.dir = layout.live_link;
    return live;
  }
  if (!fs::is_symlink(st)) throw Failure(layout.live_link + ": neither a release link nor a client folder");
  const std::string text = link_text(layout.live_link);
  const std::string prefix = ".releases/" + layout.access_key + "/";
  const auto n = text.starts_with(prefix) ? release_number(text.substr(prefix.size())) : std::nullopt;
  if (!n || !fs::is_directory(fs::symlink_status(layout.release_dir(*n), ec))) {
    throw Failure(layout.live_link + ": a link to " + shown_name(text) +
                  ", which is not one of its releases");
  }
  live.kind = LiveState::Kind::Release;
  live.number = *n;
  live.dir = layout.release_dir(*n);
  return live;
}

void write_release_record(const SiteLayout& layout, unsigned n, const ReleaseRecord& record) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["date"] = record.date;
  if (record.max_file_size) value["max_size"] = *record.max_file_size;
  write_file_atomically(layout.record(n), value.dump() + "\n");
}

std::optional<ReleaseRecord> read_release_record(const SiteLayout& layout, unsigned n) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(layout.record(n), ec))) return std::nullopt;
  const auto bytes = platform::read_regular_file(layout.record(n), 4096);
  if (!bytes) return std::nullopt;
  try {
    const auto value = parse_document(*bytes);
    if (!value.is_object()) return std::nullopt;
    ReleaseRecord record;
    if (value.contains("date") && value["date"].is_string()) record.date = value["date"].get<std::string>();
    if (value.contains("max_size") && value["max_size"].is_number_unsigned()) {
      record.max_file_size = value["max_size"].get<std::uint64_t>();
    }
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void remove_release(const SiteLayout& layout, unsigned n, const std::function<void()>& after_each_step) {
  const auto step = [&] {
    if (after_each_step) after_each_step();
  };
  const std::string gone = (layout.releases / (removed_prefix + std::to_string(n))).native();
  std::error_code ec;
  fs::remove_all(gone, ec);
  std::error_code moved;
  platform::rename_replacing(layout.release_dir(n), gone, moved);
  if (moved && moved != std::errc::no_such_file_or_directory) {
    throw Failure(layout.release_dir(n) + ": cannot remove: " + moved.message());
  }
  step();
  fs::remove(layout.record(n), ec);
  step();
  fs::remove(layout.digests(n), ec);
  step();
  fs::remove_all(gone, ec);
  step();
}

std::vector<unsigned> prune_releases(const SiteLayout& layout, std::size_t keep, unsigned live,
                                     const std::function<void()>& after_each_step) {
  const std::vector<unsigned> numbers = kept_releases(layout);
  std::set<unsigned> kept{live};
  for (auto it = numbers.rbegin(); it != numbers.rend() && kept.size() < keep; ++it) kept.insert(*it);
  std::vector<unsigned> removed;
  for (const unsigned n : numbers) {
    if (kept.contains(n)) continue;
    remove_release(layout, n, after_each_step);
    removed.push_back(n);
  }
  return removed;
}

void clear_leftovers(const SiteLayout& layout) {
  const std::vector<unsigned> numbers = kept_releases(layout);
  const auto kept = [&](const std::string& name, const std::string& suffix) {
    const auto n = release_number(name.substr(0, name.size() - suffix.size()));
    return std::binary_search(numbers.begin(), numbers.end(), *n);
  };
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(layout.releases, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with(stage_prefix) || name.starts_with(removed_prefix) ||
        (is_number_file(name, ".json") && !kept(name, ".json")) ||
        (is_number_file(name, ".sha256") && !kept(name, ".sha256"))) {
      leftovers.push_back(it->path());
    }
  }
  for (const auto& path : leftovers) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

void guard_listing(const std::string& folder) {
  const std::string path = folder + "/index.html";
  try {
    // An empty page, left as it is once it is there.
    platform::create_exclusive(path, 0644);
  } catch (const std::system_error& e) {
    throw Failure(path + ": cannot create: " + e.code().message());
  }
}

void guard_listings(const SiteLayout& layout) {
  guard_listing(layout.site.native());
  guard_listing(layout.releases.parent_path().native());
  guard_listing(layout.releases.native());
}

}  // namespace updater::publish
