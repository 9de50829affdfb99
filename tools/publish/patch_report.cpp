#include "tools/publish/patch_report.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "config/failure.hpp"
#include "engine/chunk_list.hpp"
#include "engine/pack.hpp"
#include "engine/pack_fetch.hpp"
#include "engine/server.hpp"
#include "engine/sha256.hpp"
#include "engine/signed_fetch.hpp"
#include "platform/file_read.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/pack_writer.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

// What the updater of a player downloads for `entry`: the compressed copy
// where it uses one, the file otherwise.
std::uint64_t download_cost(const std::string& dir, const std::string& path, const ManifestEntry& entry,
                            std::uint64_t max_file_size) {
  const std::string gz = dir + "/" + compressed_path(path);
  if (entry.compressed && entry.compressed_hash_is_digest() &&
      entry.size.admitted_by(static_cast<std::int64_t>(max_file_size)) && is_regular(gz)) {
    return size_of(gz);
  }
  return entry.size.whole_bytes().value_or(size_of(dir + "/" + path));
}

// The chunk list that `entry` names, read from the store that the release
// in `dir` reaches; nothing when there is none that holds its name.
std::optional<ChunkList> chunk_list_of(const std::string& dir, const ManifestEntry& entry) {
  const std::optional<std::uint64_t> size = entry.size.whole_bytes();
  if (!entry.chunk_list || !size || !is_sha256_text(*entry.chunk_list)) return std::nullopt;
  const auto text = platform::read_regular_file(dir + "/" + chunk_list_path(*entry.chunk_list),
                                                chunk_list_text_bound(*size));
  if (!text || sha256_hex(*text) != *entry.chunk_list) return std::nullopt;
  try {
    return read_chunk_list(*text, *size);
  } catch (const ChunkListError&) {
    return std::nullopt;
  }
}

// An object that a player fetches: its name and stored bytes.
struct Fetched {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// What the updater of a player with the file of `old` downloads for the
// changed `entry`: the list and the chunks that its copy lacks, unless
// they come to more than half of the file, when it takes the whole file as
// without a list; nothing when the chunked road does not apply.
std::optional<std::vector<Fetched>> chunked_fetch(const ReleaseDocuments& from, const ReleaseDocuments& to,
                                                  const ManifestEntry& old, const ManifestEntry& entry,
                                                  std::uint64_t max_file_size) {
  if (!entry.size.admitted_by(static_cast<std::int64_t>(max_file_size))) return std::nullopt;
  const std::optional<ChunkList> list = chunk_list_of(to.dir, entry);
  if (!list) return std::nullopt;
  // The player's copy is cut as the new list was: when the old list was
  // cut so too, its chunks are the ones the copy holds.
  std::set<std::string> held;
  if (const std::optional<ChunkList> before = chunk_list_of(from.dir, old);
      before && before->parameters == list->parameters) {
    for (const ChunkRef& chunk : before->chunks) held.insert(chunk.sha256);
  } else {
    return std::nullopt;
  }
  std::vector<Fetched> fetched{
      {*entry.chunk_list, size_of(to.dir + "/" + chunk_list_path(*entry.chunk_list))}};
  std::uint64_t chunk_bytes = 0;
  std::set<std::string_view> taken;
  for (const ChunkRef& chunk : list->chunks) {
    // A chunk that the file holds twice is fetched once.
    if (held.contains(chunk.sha256) || !taken.insert(chunk.sha256).second) continue;
    fetched.push_back({chunk.sha256, chunk.stored_length});
    chunk_bytes += chunk.stored_length;
  }
  if (chunk_bytes > list->size / 2) return std::nullopt;
  return fetched;
}

std::uint64_t sum(const std::vector<Fetched>& objects) {
  std::uint64_t bytes = 0;
  for (const Fetched& object : objects) bytes += object.bytes;
  return bytes;
}

// One file that a player downloads: the objects of its chunked road, or
// the whole file (its compressed copy where the updater uses one).
struct Download {
  const ManifestEntry* entry = nullptr;
  bool has_copy = false;  // the player holds a copy of the file
  std::optional<std::vector<Fetched>> chunked;
  std::uint64_t whole = 0;
};

// The packs that the updater takes for `downloads`, chosen by the
// updater's own rule (engine/pack_fetch.hpp) from what the entries give:
// those of releases after `from_release` (any, for a new player) within
// the size limit that cost one request and their size, less than the
// objects they hold of those files fetched one by one.
void count_packs(const std::vector<Download>& downloads, const ReleaseDocuments& to, bool new_player,
                 std::uint64_t from_release, std::uint64_t max_file_size, PatchReport& report) {
  std::vector<PackWant> wants;
  bool any_pack = false;
  for (const Download& download : downloads) {
    wants.push_back({download.entry, download.has_copy});
    for (const PackRef& ref : download.entry->packs)
      any_pack = any_pack || new_player || ref.release > from_release;
  }
  if (!any_pack) return;
  report.takes_packs = true;
  const std::optional<std::uint64_t> recorded =
      new_player ? std::nullopt : std::optional<std::uint64_t>(from_release);
  std::set<std::string> held;  // the objects of the packs taken
  for (const PackRef& pack : choose_packs(wants, recorded, static_cast<std::int64_t>(max_file_size))) {
    std::optional<PackIndex> index;
    try {
      index = read_pack_file_index(to.dir + "/" + pack_path(pack.sha256), pack.size);
    } catch (const PackError&) {
    }
    // A pack that is not there is dropped by the updater too.
    if (!index) continue;
    ++report.packs_fetched;
    report.pack_bytes += pack.size;
    for (const PackObject& object : index->objects()) held.insert(object.sha256);
  }
  report.with_packs_requests = report.packs_fetched;
  report.with_packs_bytes = report.pack_bytes;
  for (const Download& download : downloads) {
    if (download.chunked) {
      for (const Fetched& object : *download.chunked) {
        if (held.contains(object.sha256)) continue;
        ++report.with_packs_requests;
        report.with_packs_bytes += object.bytes;
      }
    } else if (download.entry->chunk_list && download.has_copy &&
               held.contains(*download.entry->chunk_list)) {
      // A taken pack holds the file's new list and chunks: the updater
      // builds it from the pack, however much of it changed.
    } else if (download.entry->chunk_list || !download.entry->sha256 ||
               !held.contains(*download.entry->sha256)) {
      ++report.with_packs_requests;
      report.with_packs_bytes += download.whole;
    }
  }
}

}  // namespace

std::optional<std::string> read_if_regular(const std::string& path, std::size_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto bytes = platform::read_regular_file(path, limit);
  if (!bytes) throw Failure(path + ": cannot read");
  return bytes;
}

bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

std::uint64_t size_of(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

ReleaseDocuments load_release_documents(const std::string& dir) {
  ReleaseDocuments r;
  r.dir = dir;
  const auto bytes = read_if_regular(dir + "/" + manifest_name, max_document_size);
  if (!bytes) throw Failure(dir + "/" + manifest_name + ": missing; the release cannot be read");
  r.manifest_bytes = *bytes;
  r.signature_bytes =
      read_if_regular(dir + "/" + manifest_signature_name, max_signature_file_size).value_or("");
  ordered_json manifest;
  try {
    manifest = parse_document(r.manifest_bytes);
  } catch (const std::exception& e) {
    throw Failure(dir + "/" + manifest_name + ": " + e.what());
  }
  if (!manifest.is_object()) throw Failure(dir + "/" + manifest_name + ": not a JSON object");
  r.entries.reserve(manifest.size());
  for (auto& [path, value] : manifest.items()) {
    ManifestEntry entry;
    try {
      entry = ManifestEntry::parse(path, value);
    } catch (const UnusableEntry&) {
      // Nothing links to it, and a player meets it as changed.
    }
    r.entries.emplace_back(path, std::move(entry));
  }
  r.index.reserve(r.entries.size());
  for (std::size_t i = 0; i < r.entries.size(); ++i) r.index.emplace(r.entries[i].first, i);
  r.updater_manifest_bytes = read_if_regular(dir + "/" + updater_manifest_name, max_document_size);
  r.updater_signature_bytes =
      read_if_regular(dir + "/" + updater_manifest_signature_name, max_signature_file_size);
  if (r.updater_manifest_bytes) {
    try {
      const ordered_json doc = parse_document(*r.updater_manifest_bytes);
      if (doc.is_object())
        r.updater = UpdaterManifest::parse(updater_manifest_name, doc, *r.updater_manifest_bytes);
    } catch (const std::exception&) {
    }
  }
  return r;
}

std::string write_purge_list(const std::string& default_file, const PurgeOptions& purge,
                             const PatchReport& report) {
  const std::string file = purge.file.empty() ? default_file : purge.file;
  std::string base = purge.base_url;
  while (base.ends_with('/')) base.pop_back();
  std::string text;
  for (const auto& url : report.changed_urls) text += base + url + "\n";
  write_file_atomically(file, text);
  return file;
}

PatchReport patch_report(const std::optional<ReleaseDocuments>& from, const ReleaseDocuments& to,
                         const std::string& key, std::uint64_t max_file_size, std::uint64_t from_release) {
  PatchReport report;
  std::vector<Download> downloads;
  const std::string base = "/" + key + "/";
  std::vector<std::string> urls;
  auto file_url = [&](const std::string& path) { urls.push_back(base + encode_url_path(path)); };
  for (const auto& [path, entry] : to.entries) {
    const ManifestEntry* old = from ? from->find(path) : nullptr;
    if (!old || old->hash != entry.hash || !entry.hash_is_digest()) {
      (old ? report.changed : report.added).push_back(path);
      Download download;
      download.entry = &entry;
      download.has_copy = old != nullptr;
      download.chunked = old && from ? chunked_fetch(*from, to, *old, entry, max_file_size) : std::nullopt;
      if (!download.chunked) download.whole = download_cost(to.dir, path, entry, max_file_size);
      report.download_bytes += download.chunked ? sum(*download.chunked) : download.whole;
      downloads.push_back(std::move(download));
      file_url(path);
      if (entry.compressed || (old && old->compressed)) file_url(compressed_path(path));
    } else if (old->compressed != entry.compressed || old->compressed_hash != entry.compressed_hash) {
      file_url(compressed_path(path));
    }
  }
  if (from) {
    for (const auto& [path, entry] : from->entries) {
      if (to.find(path)) continue;
      report.removed.push_back(path);
      file_url(path);
      if (entry.compressed) file_url(compressed_path(path));
    }
  }
  auto document = [&](const std::string& name, const std::optional<std::string>& before,
                      const std::optional<std::string>& after) {
    if (before != after) urls.push_back(base + name);
  };
  document(manifest_name, from ? std::optional(from->manifest_bytes) : std::nullopt, to.manifest_bytes);
  document(manifest_signature_name, from ? std::optional(from->signature_bytes) : std::nullopt,
           to.signature_bytes);
  document(updater_manifest_name, from ? from->updater_manifest_bytes : std::nullopt,
           to.updater_manifest_bytes);
  document(updater_manifest_signature_name, from ? from->updater_signature_bytes : std::nullopt,
           to.updater_signature_bytes);
  const auto build_name = [](const std::optional<UpdaterManifest>& m) -> std::optional<std::string> {
    return m ? m->filename : std::nullopt;
  };
  const std::optional<UpdaterManifest> before = from ? from->updater : std::nullopt;
  const bool build_changed =
      build_name(before) != build_name(to.updater) ||
      (before ? before->hash : std::nullopt) != (to.updater ? to.updater->hash : std::nullopt);
  if (build_changed) {
    if (auto name = build_name(before)) file_url(*name);
    if (auto name = build_name(to.updater)) {
      file_url(*name);
      report.updater_build_bytes = size_of(to.dir + "/" + *name);
    }
  }
  count_packs(downloads, to, !from, from_release, max_file_size, report);
  report.document_bytes = to.manifest_bytes.size() + to.signature_bytes.size() +
                          to.updater_manifest_bytes.value_or("").size() +
                          to.updater_signature_bytes.value_or("").size();
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  report.changed_urls = std::move(urls);
  return report;
}

}  // namespace updater::publish
