// A pack: what one release added to a client folder's chunk store, in one
// object, so that a player one release behind fetches it in one request
// instead of one per chunk. It holds the release's new chunks, its new chunk
// lists, and its changed files below the chunking size, each of them one
// object named by the SHA-256 of its own bytes (a chunk's, a list's text, a
// small file's), stored as it is or as a gzip member that decodes to it.
//
// The pack is named by the SHA-256 of its whole bytes, and the signed
// manifest entries name the packs that hold their objects, so a pack that
// arrives whole has exactly the bytes that the publisher wrote. Its layout:
//
//   {"format":1,"objects":[{"sha256":..,"stored":"plain"|"gzip","length":N,"stored_length":N},..]}\n
//   the objects' stored bytes, one after another, in the index's order
//
// The index is one line of compact JSON; the first object starts right
// after its line end, and the last ends at the pack's end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/failure.hpp"
#include "engine/chunk_list.hpp"

namespace updater {

// A pack that is not one, or not the one that was named.
class PackError : public Failure {
 public:
  using Failure::Failure;
};

// One object of a pack as its index gives it.
struct PackObject {
  std::string sha256;  // of the object's own bytes (decoded when gzip)
  ChunkStorage storage = ChunkStorage::Plain;
  std::uint64_t length = 0;         // the object's own bytes
  std::uint64_t stored_length = 0;  // the bytes that the pack holds for it
  bool operator==(const PackObject&) const = default;
};

class PackIndex {
 public:
  PackIndex() = default;
  // The objects in the pack's order and where each one's stored bytes
  // start, counted from the pack's first byte (none, for an index that
  // only names what a pack holds).
  explicit PackIndex(std::vector<PackObject> objects, std::vector<std::uint64_t> offsets = {});

  const std::vector<PackObject>& objects() const noexcept { return objects_; }
  const std::vector<std::uint64_t>& offsets() const noexcept { return offsets_; }

  // The object named `sha256`, or nothing.
  std::optional<std::size_t> find(std::string_view sha256) const;

 private:
  std::vector<PackObject> objects_;
  std::vector<std::uint64_t> offsets_;
  // Each object's place by its name: a file's chunks are looked up one by
  // one in packs of thousands of objects.
  std::map<std::string, std::size_t, std::less<>> places_;
};

// The index line of a pack that holds `objects` in this order, with its
// line end: the pack is this text followed by each object's stored bytes.
std::string pack_index_text(const std::vector<PackObject>& objects);

// Reads the index line `line` (without its line end) of a pack of
// `pack_size` bytes. Throws PackError, naming the fault, for text that is
// not JSON, a member missing, unknown or of the wrong kind, a format other
// than 1, a digest that is not 64 lowercase hexadecimal digits, an object
// named twice, a stored length that a plain object or a gzip member could
// not have, and objects that do not end exactly at the pack's end.
PackIndex read_pack_index(std::string_view line, std::uint64_t pack_size);

// Where the store holds the pack named `sha256`, relative to the client
// folder: chunk-store/packs/<sha256>.pack
std::string pack_path(std::string_view sha256);

}  // namespace updater
