// The packs of a release: what it added to the shared chunk store, written
// as packs, and each entry's `packs` member, written afresh from the packs
// that the kept releases name and the new ones.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/manifest_entry.hpp"
#include "tools/publish/game_tree.hpp"
#include "tools/publish/pack_writer.hpp"
#include "tools/publish/patch_report.hpp"
#include "tools/publish/publish_file.hpp"

namespace updater::publish {

// The packs that a set of releases name, with their indexes, and which of
// them hold each object.
class PackCatalogue {
 public:
  // Adds the pack `ref` names (its size and release), unless it is in the
  // catalogue already.
  void add(const PackRef& ref, PackIndex index);

  // The packs that hold any of `objects` (object names; one counted once
  // however often it is named), each with how many of them it holds and
  // their stored bytes, by release and then name.
  std::vector<PackRef> refs_for(const std::vector<std::string>& objects) const;

  bool contains(const std::string& sha256) const { return where_.contains(sha256); }
  std::size_t size() const noexcept { return packs_.size(); }

 private:
  struct Held {
    std::size_t pack;
    std::uint64_t stored_length;
  };
  std::vector<PackRef> packs_;  // objects and bytes left 0
  std::unordered_map<std::string, std::size_t> where_;
  std::unordered_map<std::string, std::vector<Held>> holders_;
};

// What a release is packed against.
struct PackingInput {
  std::string store_client;  // the folder that holds the shared chunk-store
  std::string stage;         // the staged release, its files published
  unsigned number = 0;       // the staged release's number
  // The releases kept before it (the live one among them); none for the
  // first release of a client, which writes no pack.
  std::vector<const ReleaseDocuments*> kept;
  const ReleaseDocuments* live = nullptr;
  std::uint64_t chunk_from = 0;
  std::uint64_t limit = 0;  // the largest pack
};

struct PackedRelease {
  std::vector<WrittenPack> written;
  // The packs of `written` that the store did not hold before (paths below
  // `store_client`), for a release that is not switched to remove.
  std::vector<std::string> created;
  // The store's folders that writing them made, deepest first.
  std::vector<std::string> made_folders;
  std::vector<std::string> warnings;
  // The packs that the kept releases name, which were checked when their
  // release was made (paths relative to a release's folder).
  std::vector<std::string> vouched;
};

// Writes the packs of the staged release: the chunks and chunk lists that
// no kept release's lists have, and the files below `chunk_from` that are
// new or changed against the live release (as their compressed copy where
// they have one). Then sets each file's `packs`, and `sha256` for a small
// file that a pack holds, from the kept releases' packs and the new ones.
// `sha256` gives each file's SHA-256. A kept release's pack that the store
// no longer holds whole is named by no entry, with a warning. Throws
// Failure or std::system_error when a pack cannot be written.
PackedRelease pack_release(const PackingInput& input, const std::vector<GameFile>& files,
                           std::vector<PublishedFile>& results, const std::vector<std::string>& sha256);

}  // namespace updater::publish
