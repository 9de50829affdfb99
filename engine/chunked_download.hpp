// The rebuild of a large file from its chunk list: the chunks that the old
// copy at the local path still holds are copied from it, the others are
// fetched from the client folder's chunk store, one GET each, and the new
// file's bytes go, in order, to the caller's exclusive temporary file. Every
// chunk is checked against its SHA-256 from the list, and the list against
// the SHA-256 that the signed manifest entry names. Every failure is an
// ordinary ChunkedDownloadError (or the HTTP client's own), after which the
// caller takes the whole file as it would without a list: nothing of it is
// installed, and the old copy is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/failure.hpp"
#include "engine/chunk_list.hpp"
#include "engine/http.hpp"
#include "engine/manifest_entry.hpp"

namespace updater {

class ChunkedDownloadError : public Failure {
 public:
  using Failure::Failure;
};

// Where the bytes of the new file come from, chunk by chunk.
struct ChunkedPlan {
  ChunkList list;
  // For each chunk of the list, its offset in the old copy, or nothing when
  // it must be fetched.
  std::vector<std::optional<std::uint64_t>> local_offsets;
  std::uint64_t fetch_bytes = 0;     // the stored bytes of the chunks to fetch
  std::uint64_t fetch_requests = 0;  // one per chunk to fetch

  // Whether the rebuild saves enough to pay for its requests: it fetches at
  // most half of the file's bytes. When it does not, the whole file takes
  // fewer requests.
  bool worth_fetching() const noexcept { return fetch_bytes <= list.size / 2; }
};

// A source of the store's objects besides the server, such as the packs
// of the run.
class StoreObjects {
 public:
  virtual ~StoreObjects() = default;
  // Whether it may give the object named `sha256`.
  virtual bool holds(std::string_view sha256) const = 0;
  // Puts the object named `sha256`, of at most `most` bytes and checked
  // against its name, into `object`; false when it cannot give it whole.
  virtual bool take(std::string_view sha256, std::uint64_t most, std::string& object) = 0;
};

// Fetches the list named `list_sha256` from the chunk store below
// `base_url` (the client folder URL), reading no more than a list for a file
// of `file_size` bytes can take, and reads it for that size. Throws
// ChunkedDownloadError when its text is not the one named or it is no list
// for such a file; the HTTP client's failures pass on. A list that `objects`
// gives is taken from it instead, and read the same way.
ChunkList fetch_chunk_list(HttpClient& http, const std::string& base_url, const std::string& list_sha256,
                           std::uint64_t file_size, StoreObjects* objects = nullptr);

// Cuts the old copy at `local_path` as the list was cut and finds which of
// the list's chunks it holds. Throws ChunkedDownloadError when it cannot be
// read.
ChunkedPlan plan_chunked_download(const ChunkList& list, const std::string& local_path);

// Receives the new file's bytes in order.
using ChunkedOutput = std::function<void(std::string_view)>;

// Hands every byte of the new file to `out`, in order: each chunk that the
// plan finds in the old copy read from `local_path` and checked as it is
// read, each other chunk fetched from below `base_url`, its body bounded by
// its stored length, decoded when gzip, and checked before any of it goes
// to `out`. Gives the MD5 of the whole, which the caller compares with the
// entry's digest. Throws ChunkedDownloadError, naming the chunk, or a
// failure of the HTTP client or of `out`; what `out` received is then to be
// dropped. The old copy's pieces may reach `out` before their chunk's check
// ends. `out` is called on the calling thread; the digests run on threads
// of their own, all joined before this returns or throws. Each chunk to
// fetch that `objects` gives is taken from it instead.
std::string assemble_chunked_file(HttpClient& http, const std::string& base_url, const ChunkedPlan& plan,
                                  const std::string& local_path, const ChunkedOutput& out,
                                  StoreObjects* objects = nullptr);

// The chunked road of the download phase for an entry that names a chunk
// list, whose old copy lies at `local_path`: the list fetched and checked,
// the old copy cut, the new file built in a fresh exclusive temporary file
// beside it, its MD5 compared with the entry's `hash`, and the temporary
// file renamed over the old copy. False, having installed nothing, when the
// road does not apply (no list named, no declared size within
// MAX_DECOMPRESSED_SIZE, no old copy) or when more than half of the file
// would have to be fetched. Throws on any failure, after removing its
// temporary file: the caller then downloads the whole file.
// `seen`, when given, is told as the new file grows (after each fetched
// chunk and after each piece copied from the old copy) how many bytes of it
// are written. The list and each chunk that `objects` gives are taken from
// it, the others fetched; the chunks that it holds do not count towards
// the half.
bool install_chunked_download(HttpClient& http, const std::string& base_url, const ManifestEntry& entry,
                              const std::string& local_path,
                              const std::function<void(std::uint64_t)>& seen = {},
                              StoreObjects* objects = nullptr);

}  // namespace updater
