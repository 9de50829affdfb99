// The chunk list of a large file: how the publisher cut it, and each chunk's
// offset, length and SHA-256 with the form in which the chunk store holds
// it. The list is a small JSON document of its own, published under its own
// SHA-256, which the file's signed manifest entry names; the updater checks
// the text against that name before it reads it, then reads it strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/failure.hpp"
#include "config/json.hpp"
#include "engine/chunker.hpp"

namespace updater {

// A chunk list that is not one, or not one for the file it was fetched for.
class ChunkListError : public Failure {
 public:
  using Failure::Failure;
};

// How a chunk lies in the store: as it is, or as a gzip member that decodes
// to it.
enum class ChunkStorage { Plain, Gzip };

// How the documents write a form: "plain" or "gzip".
const char* storage_name(ChunkStorage storage) noexcept;

// The form that `value` names; nothing for anything but those two texts.
std::optional<ChunkStorage> read_storage(const ordered_json& value);

// Whether an object of `length` bytes can lie in the store as
// `stored_length` bytes in `storage`: exactly its length when plain, and
// when gzip a member that pays, shorter than the object yet no shorter than
// the shortest member there is.
bool stored_length_fits(ChunkStorage storage, std::uint64_t length, std::uint64_t stored_length) noexcept;

struct ChunkRef {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string sha256;  // of the chunk's own bytes, 64 lowercase digits
  ChunkStorage storage = ChunkStorage::Plain;
  // The length of the stored object: `length` when plain, the gzip
  // member's length (less than `length`) when compressed.
  std::uint64_t stored_length = 0;

  bool operator==(const ChunkRef&) const = default;
};

struct ChunkList {
  // The name of the only cutter there is (chunker.hpp).
  static constexpr std::string_view cutter = "gear-1";

  ChunkParameters parameters;
  std::uint64_t size = 0;  // the whole file's
  std::vector<ChunkRef> chunks;

  bool operator==(const ChunkList&) const = default;
};

// The list's text as it is published: compact JSON, members in a fixed
// order, so the same list always has the same text and the same name.
std::string chunk_list_text(const ChunkList& list);

// The folder of the client folder that holds every chunk and chunk list of
// its releases, each under its SHA-256 (a chunk's name is that of its own
// bytes, also when the store holds it as gzip):
//   chunk-store/ab/abcd...       a chunk as it is
//   chunk-store/ab/abcd....gz    a chunk as a gzip member
//   chunk-store/lists/abcd....json  a chunk list
inline constexpr std::string_view chunk_store_folder = "chunk-store";

// Where the store holds `chunk`, relative to the client folder.
std::string chunk_object_path(const ChunkRef& chunk);
// Where the store holds the chunk list named `sha256`, relative to the
// client folder.
std::string chunk_list_path(std::string_view sha256);

// Reads the text of a chunk list made for a file of `file_size` bytes.
// Throws ChunkListError, naming the fault, for text that is not JSON, a
// member missing, unknown or of the wrong kind, a cutter or parameters other
// than the known ones, chunks that do not follow one another from offset 0
// to exactly `file_size`, a chunk longer than the maximum or (unless it is
// the last) shorter than the minimum, a digest that is not 64 lowercase
// hexadecimal digits, and a stored length that a plain chunk or a gzip
// member that pays could not have.
ChunkList read_chunk_list(std::string_view text, std::uint64_t file_size);

// The most bytes the text of a list for a file of `file_size` bytes can
// take, whatever its parameters: a bound for reading one from the server.
std::uint64_t chunk_list_text_bound(std::uint64_t file_size) noexcept;

}  // namespace updater
