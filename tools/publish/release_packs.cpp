#include "tools/publish/release_packs.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "config/failure.hpp"
#include "config/json.hpp"
#include "engine/chunk_list.hpp"
#include "engine/sha256.hpp"
#include "platform/file_read.hpp"
#include "tools/publish/gzip_copy.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

// The chunk list named `name` in the store that `dir` holds or links to;
// nothing when it holds none whose text has that name.
std::optional<ChunkList> read_list(const std::string& dir, const std::string& name) {
  if (!is_sha256_text(name)) return std::nullopt;
  const std::optional<std::string> text = platform::read_regular_file(dir + "/" + chunk_list_path(name));
  if (!text || sha256_hex(*text) != name) return std::nullopt;
  try {
    // Any size: the list says its own, and its text is its name's.
    return read_chunk_list(*text, ordered_json::parse(*text).at("size").get<std::uint64_t>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::set<std::string> packs_in_store(const std::string& store_client) {
  std::set<std::string> names;
  std::error_code ec;
  const fs::path folder = fs::path(store_client) / chunk_store_folder / "packs";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().native());
  return names;
}

}  // namespace

void PackCatalogue::add(const PackRef& ref, PackIndex index) {
  if (where_.contains(ref.sha256)) return;
  const std::size_t at = packs_.size();
  packs_.push_back(PackRef{ref.sha256, ref.size, ref.release, 0, 0});
  where_.emplace(ref.sha256, at);
  for (const PackObject& object : index.objects())
    holders_[object.sha256].push_back({at, object.stored_length});
}

std::vector<PackRef> PackCatalogue::refs_for(const std::vector<std::string>& objects) const {
  std::map<std::size_t, PackRef> found;
  std::set<std::string_view> counted;
  for (const std::string& object : objects) {
    if (!counted.insert(object).second) continue;
    const auto it = holders_.find(object);
    if (it == holders_.end()) continue;
    for (const Held& held : it->second) {
      auto [ref, fresh] = found.try_emplace(held.pack, packs_[held.pack]);
      ++ref->second.objects;
      ref->second.bytes += held.stored_length;
    }
  }
  std::vector<PackRef> refs;
  refs.reserve(found.size());
  for (auto& [at, ref] : found) refs.push_back(std::move(ref));
  std::sort(refs.begin(), refs.end(), [](const PackRef& a, const PackRef& b) {
    return a.release != b.release ? a.release < b.release : a.sha256 < b.sha256;
  });
  return refs;
}

PackedRelease pack_release(const PackingInput& input, const std::vector<GameFile>& files,
                           std::vector<PublishedFile>& results, const std::vector<std::string>& sha256) {
  PackedRelease packed;
  // Every list and chunk that a kept release's lists have: a player of any
  // of them that has the file of such a list has them already.
  std::set<std::string> had;
  for (const ReleaseDocuments* kept : input.kept) {
    for (const auto& [path, entry] : kept->entries) {
      if (!entry.chunk_list || had.contains(*entry.chunk_list)) continue;
      had.insert(*entry.chunk_list);
      if (const std::optional<ChunkList> list = read_list(kept->dir, *entry.chunk_list))
        for (const ChunkRef& chunk : list->chunks) had.insert(chunk.sha256);
    }
  }

  std::map<std::string, ChunkList> lists;  // this release's, by name
  std::vector<PackInput> inputs;
  std::set<std::string> taken;
  const bool packs_anything = !input.kept.empty();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PublishedFile& result = results[i];
    const std::string& rel = files[i].rel_path;
    if (result.chunk_list) {
      const std::string& name = *result.chunk_list;
      auto at = lists.find(name);
      if (at == lists.end()) {
        std::optional<ChunkList> list = read_list(input.store_client, name);
        if (!list) throw Failure(chunk_list_path(name) + ": missing from the chunk store");
        at = lists.emplace(name, std::move(*list)).first;
      }
      if (!packs_anything) continue;
      if (!had.contains(name) && taken.insert(name).second) {
        const std::string path = input.store_client + "/" + chunk_list_path(name);
        std::error_code ec;
        const std::uint64_t length = fs::file_size(path, ec);
        if (ec) throw Failure(chunk_list_path(name) + ": missing from the chunk store");
        inputs.push_back({PackObject{name, ChunkStorage::Plain, length, length}, path});
      }
      for (const ChunkRef& chunk : at->second.chunks) {
        if (had.contains(chunk.sha256) || !taken.insert(chunk.sha256).second) continue;
        inputs.push_back({PackObject{chunk.sha256, chunk.storage, chunk.length, chunk.stored_length},
                          input.store_client + "/" + chunk_object_path(chunk)});
      }
    } else if (packs_anything && result.size < input.chunk_from) {
      const ManifestEntry* old = input.live ? input.live->find(rel) : nullptr;
      if (old && old->hash == result.hash) continue;
      if (!taken.insert(sha256[i]).second) continue;
      const std::string path = input.stage + "/" + rel;
      PackInput object{PackObject{sha256[i], ChunkStorage::Plain, result.size, result.size}, path};
      // The compressed copy, which the updater decodes as it would the
      // copy, when it decodes to the file; the file itself otherwise.
      if (result.compressed) {
        const std::string copy = compressed_path(path);
        const std::uint64_t copy_size = size_of(copy);
        const PackObject gzipped{sha256[i], ChunkStorage::Gzip, result.size, copy_size};
        if (is_regular(copy) && copy_size >= 20 && copy_size < result.size) {
          const auto bytes = platform::read_regular_file(copy, static_cast<std::size_t>(copy_size));
          if (bytes && holds_object(*bytes, gzipped)) object = {gzipped, copy};
        }
      }
      inputs.push_back(std::move(object));
    }
  }

  const std::set<std::string> before = packs_in_store(input.store_client);
  for (const fs::path& folder : {fs::path(input.store_client) / chunk_store_folder / "packs",
                                 fs::path(input.store_client) / chunk_store_folder}) {
    std::error_code ec;
    if (!inputs.empty() && !fs::exists(fs::symlink_status(folder, ec)))
      packed.made_folders.push_back(folder.native());
  }
  packed.written = write_packs(input.store_client, inputs, input.limit);
  for (const WrittenPack& pack : packed.written) {
    const std::string rel = pack_path(pack.sha256);
    if (!before.contains(fs::path(rel).filename().native())) packed.created.push_back(rel);
  }

  PackCatalogue catalogue;
  std::set<std::string> refused;
  for (const ReleaseDocuments* kept : input.kept) {
    for (const auto& [path, entry] : kept->entries) {
      for (const PackRef& ref : entry.packs) {
        if (catalogue.contains(ref.sha256) || refused.contains(ref.sha256)) continue;
        const std::string rel = pack_path(ref.sha256);
        std::optional<PackIndex> index;
        try {
          index = read_pack_file_index(input.store_client + "/" + rel, ref.size);
        } catch (const PackError&) {
        }
        if (!index) {
          refused.insert(ref.sha256);
          packed.warnings.push_back(rel +
                                    ": named by a kept release but not held whole; no entry names it now");
          continue;
        }
        catalogue.add(ref, std::move(*index));
        packed.vouched.push_back(rel);
      }
    }
  }
  for (const WrittenPack& pack : packed.written) {
    catalogue.add(PackRef{pack.sha256, pack.size, input.number, 0, 0}, PackIndex(pack.objects));
  }
  if (catalogue.size() == 0) return packed;

  for (std::size_t i = 0; i < files.size(); ++i) {
    PublishedFile& result = results[i];
    std::vector<std::string> objects;
    if (result.chunk_list) {
      const ChunkList& list = lists.at(*result.chunk_list);
      objects.reserve(list.chunks.size() + 1);
      objects.push_back(*result.chunk_list);
      for (const ChunkRef& chunk : list.chunks) objects.push_back(chunk.sha256);
    } else if (result.size < input.chunk_from) {
      objects.push_back(sha256[i]);
    }
    result.packs = catalogue.refs_for(objects);
    if (!result.chunk_list && !result.packs.empty()) result.sha256 = sha256[i];
  }
  return packed;
}

}  // namespace updater::publish
