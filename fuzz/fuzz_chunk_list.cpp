// The reader of chunk lists on arbitrary bytes, the first 8 of them taken as
// the size of the file that the list is read for: it gives a list or throws
// ChunkListError, nothing else. A list that it gives has known parameters
// and chunks that follow one another from 0 to exactly that size, each
// within the bounds (the last one at least 1 byte), with a digest of 64
// lowercase hexadecimal digits; its text reads back as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/chunk_list.hpp"
#include "engine/sha256.hpp"

namespace {

void require(bool property) {
  if (!property) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  for (int i = 0; i < 8; ++i) file_size = file_size << 8 | data[i];
  // Sizes of a few MiB at most keep the bound's arithmetic and the chunk
  // count small; larger ones are the same rules.
  file_size %= std::uint64_t{1} << 26;
  const std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);
  updater::ChunkList list;
  try {
    list = updater::read_chunk_list(text, file_size);
  } catch (const updater::ChunkListError&) {
    return 0;
  }
  require(list.parameters.valid());
  require(list.size == file_size);
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < list.chunks.size(); ++i) {
    const updater::ChunkRef& chunk = list.chunks[i];
    require(chunk.offset == next);
    require(chunk.length >= 1 && chunk.length <= list.parameters.max_size);
    require(i + 1 == list.chunks.size() || chunk.length >= list.parameters.min_size);
    require(updater::is_sha256_text(chunk.sha256));
    next += chunk.length;
  }
  require(next == file_size);
  require(updater::read_chunk_list(updater::chunk_list_text(list), file_size) == list);
  return 0;
}
