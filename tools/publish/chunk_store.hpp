// The chunk store of a client folder (engine/chunk_list.hpp gives its
// layout): a large file is cut into content-defined chunks, each chunk is
// stored once under its SHA-256, as gzip where that saves a thirty-second
// of it or more and as it is otherwise, and the file's chunk list is stored
// under its own SHA-256. Every object is written under a temporary name in
// its folder and renamed into place whole, so nothing in the store is ever
// held under a name that its bytes do not match. Releases share the store;
// pruning keeps what the lists of kept releases use and removes the rest.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/failure.hpp"
#include "engine/chunk_list.hpp"

namespace updater::publish {

// Files of at least this many bytes are cut into chunks unless the deployer
// chooses another size.
inline constexpr std::uint64_t default_chunking_threshold = std::uint64_t{1} << 20;

// The average chunk size that files are cut at. On the patch bench's game
// (bench/chunk_size_bench.sh) a release one behind costs at 1 MiB about as
// much time as at the best of the sizes, counting 0.26 s per request, and
// it is the largest of them whose chunk bytes stay within 3 % of the whole
// files; larger averages fetch fewer chunks but more bytes.
inline constexpr std::uint32_t default_average_chunk = std::uint32_t{1} << 20;

// Whether a manifest path lies in the chunk store's folder (any case, as a
// case-blind file system would see it): a game file there would share the
// client folder's store.
bool is_chunk_store_path(std::string_view rel_path);

struct StoredFile {
  ChunkList list;
  std::string list_sha256;       // the name of the list's text
  std::uint64_t new_chunks = 0;  // chunks that were not in the store before
  std::uint64_t new_bytes = 0;   // their stored bytes
};

// The parameters that every file is cut with.
constexpr ChunkParameters chunk_parameters() noexcept {
  return ChunkParameters::for_average(default_average_chunk);
}

class ChunkStore {
 public:
  // The store in `client_folder`/chunk-store, made when the first object
  // is stored. Every path it gives is relative to `client_folder`, as the
  // updater names the objects below the client folder URL. Releases that
  // share one store give the folder that holds it, not a link to it:
  // pruning never follows a link.
  explicit ChunkStore(std::string client_folder);

  // Cuts the file at `source` with `parameters` and stores every chunk of
  // it that the store lacks, then its list. A chunk already stored is read
  // back and kept only when it still holds its bytes; otherwise it is
  // stored anew. Throws Failure, naming the file, when it cannot be read,
  // and std::system_error when the store cannot be written.
  // With `try_gzip` false every new chunk is stored as it is, without the
  // cost of deflating it: for a file whose own gzip copy did not pay.
  StoredFile add_file(const std::string& source, const ChunkParameters& parameters,
                      bool try_gzip = true) const;

  // Whether the store holds a list named `list_sha256` whose text has that
  // name. Its chunks were checked when it was stored: every object is
  // renamed into place whole, after its chunks.
  bool holds_list(const std::string& list_sha256) const;

  // Reads and checks the list named `list_sha256` for a file of `file_size`
  // bytes and every chunk that it names: the text's SHA-256, the list's
  // rules, each stored object's length, decoding and SHA-256. Throws
  // Failure naming the first fault.
  ChunkList verify_list(const std::string& list_sha256, std::uint64_t file_size) const;

  // The store's objects (paths relative to the client folder) that the
  // lists named `list_names` use: the lists themselves and their chunks.
  // Throws Failure when a list cannot be read.
  std::set<std::string> objects_used(const std::set<std::string>& list_names) const;

  // Removes every regular file of the store that `used` does not name, and
  // every folder of the store that this leaves empty; a link is removed
  // itself, never followed. Gives the paths removed (relative to the client
  // folder), in order.
  std::vector<std::string> prune(const std::set<std::string>& used) const;

 private:
  std::string client_folder_;
};

}  // namespace updater::publish
