#include "tools/publish/patch_report.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "config/failure.hpp"
#include "engine/chunk_list.hpp"
#include "engine/server.hpp"
#include "engine/sha256.hpp"
#include "engine/signed_fetch.hpp"
#include "platform/file_read.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/layout.hpp"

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

// What the updater of a player with the file of `old` downloads for the
// changed `entry`: the list and the chunks that its copy lacks, unless
// they come to more than half of the file, when it takes the whole file as
// without a list; nothing when the chunked road does not apply.
std::optional<std::uint64_t> chunked_cost(const ReleaseDocuments& from, const ReleaseDocuments& to,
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
  std::uint64_t fetched = 0;
  for (const ChunkRef& chunk : list->chunks)
    if (!held.contains(chunk.sha256)) fetched += chunk.stored_length;
  if (fetched > list->size / 2) return std::nullopt;
  return fetched + size_of(to.dir + "/" + chunk_list_path(*entry.chunk_list));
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
                         const std::string& key, std::uint64_t max_file_size) {
  PatchReport report;
  const std::string base = "/" + key + "/";
  std::vector<std::string> urls;
  auto file_url = [&](const std::string& path) { urls.push_back(base + encode_url_path(path)); };
  for (const auto& [path, entry] : to.entries) {
    const ManifestEntry* old = from ? from->find(path) : nullptr;
    if (!old || old->hash != entry.hash || !entry.hash_is_digest()) {
      (old ? report.changed : report.added).push_back(path);
      const std::optional<std::uint64_t> chunked =
          old && from ? chunked_cost(*from, to, *old, entry, max_file_size) : std::nullopt;
      report.download_bytes += chunked ? *chunked : download_cost(to.dir, path, entry, max_file_size);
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
  report.document_bytes = to.manifest_bytes.size() + to.signature_bytes.size() +
                          to.updater_manifest_bytes.value_or("").size() +
                          to.updater_signature_bytes.value_or("").size();
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  report.changed_urls = std::move(urls);
  return report;
}

}  // namespace updater::publish
