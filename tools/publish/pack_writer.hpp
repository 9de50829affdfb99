// Writing a release's packs into the chunk store (engine/pack.hpp gives the
// layout), and reading back the index of a pack that the store holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pack.hpp"

namespace updater::publish {

// One object to be packed, and the file that holds its stored bytes: a
// chunk or a list in the store, a small file or its compressed copy in the
// staged release.
struct PackInput {
  PackObject object;
  std::string path;
};

// A pack as it was written: its name, its size and its objects in order.
struct WrittenPack {
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<PackObject> objects;
};

// Whether `stored` holds `object`: its stored length, and its own bytes
// (decoded, when gzip) of its length and SHA-256.
bool holds_object(std::string_view stored, const PackObject& object);

// Cuts `objects`, in their order, into packs of at most `limit` bytes each,
// index line included, each pack as full as the next object allows. An
// object too large for a pack of its own is in none. Gives the indexes of
// each pack's objects.
std::vector<std::vector<std::size_t>> split_into_packs(const std::vector<PackObject>& objects,
                                                       std::uint64_t limit);

// Writes `inputs` (each name once) as packs of at most `limit` bytes into
// `client_folder`/chunk-store/packs/, each under the SHA-256 of its bytes.
// Each object is read and checked against its index entry before the pack
// is named, and the pack is written through a temporary file that is
// renamed into place only when its bytes, read again, still give its name.
// Throws Failure naming an object that does not hold what its entry says
// or cannot be read, and std::system_error when the store cannot be
// written; a pack that was not renamed into place leaves nothing behind.
std::vector<WrittenPack> write_packs(const std::string& client_folder, const std::vector<PackInput>& inputs,
                                     std::uint64_t limit);

// The index of the pack at `path` (its first line), when that is a regular
// file of `size` bytes; nothing when it is not. Throws PackError for an
// index that does not read.
std::optional<PackIndex> read_pack_file_index(const std::string& path, std::uint64_t size);

}  // namespace updater::publish
