#include "engine/chunked_download.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "config/config.hpp"
#include "engine/atomic_write.hpp"
#include "engine/gzip.hpp"
#include "engine/md5.hpp"
#include "engine/sha256.hpp"
#include "platform/regular_file.hpp"

namespace updater {
namespace {

// Pieces in which the old copy is read.
constexpr std::size_t read_piece = std::size_t{1} << 20;

platform::RegularFile open_old_copy(const std::string& local_path) {
  std::optional<platform::RegularFile> file = platform::RegularFile::open_regular(local_path);
  if (!file) throw ChunkedDownloadError(local_path + ": cannot read the old copy");
  return std::move(*file);
}

// Exactly `length` bytes of `file` from `offset` into `out`.
void read_exactly(platform::RegularFile& file, std::uint64_t offset, std::uint64_t length, std::string& out,
                  const std::string& local_path) {
  out.resize(static_cast<std::size_t>(length));
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::optional<std::size_t> got =
        file.read_at(offset + filled, out.data() + filled, out.size() - filled);
    if (!got) throw ChunkedDownloadError(local_path + ": cannot read the old copy");
    if (*got == 0) throw ChunkedDownloadError(local_path + ": the old copy changed while it was read");
    filled += *got;
  }
}

// The chunk's own bytes, fetched from the store and checked. A chunk's and
// a list's URL names their content, so a cache on the way may keep them.
void fetch_chunk(HttpClient& http, const std::string& base_url, const ChunkRef& chunk, std::string& out) {
  const std::string rel = chunk_object_path(chunk);
  const bool gzip = chunk.storage == ChunkStorage::Gzip;
  const std::string body =
      http.get_body(base_url + rel, gzip ? http.timeouts().compressed : http.timeouts().plain,
                    static_cast<std::size_t>(chunk.stored_length), Caching::Allowed);
  if (body.size() != chunk.stored_length) {
    throw ChunkedDownloadError(rel + ": " + std::to_string(body.size()) + " bytes, not the " +
                               std::to_string(chunk.stored_length) + " that its list gives");
  }
  if (gzip) {
    try {
      out = gunzip(body, static_cast<std::size_t>(chunk.length));
    } catch (const GzipError& e) {
      throw ChunkedDownloadError(rel + ": " + e.what());
    }
    if (out.size() != chunk.length) {
      throw ChunkedDownloadError(rel + ": decodes to " + (out.size() > chunk.length ? "more" : "fewer") +
                                 " bytes than its list gives");
    }
  } else {
    out = body;
  }
  if (sha256_hex(out) != chunk.sha256) throw ChunkedDownloadError(rel + ": chunk hash mismatch");
}

// The stored bytes of the chunks to fetch that `objects` does not hold.
std::uint64_t fetched_beyond(const ChunkedPlan& plan, const StoreObjects& objects) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < plan.list.chunks.size(); ++i) {
    const ChunkRef& chunk = plan.list.chunks[i];
    if (!plan.local_offsets[i] && !objects.holds(chunk.sha256)) bytes += chunk.stored_length;
  }
  return bytes;
}

}  // namespace

ChunkList fetch_chunk_list(HttpClient& http, const std::string& base_url, const std::string& list_sha256,
                           std::uint64_t file_size, StoreObjects* objects) {
  if (!is_sha256_text(list_sha256)) throw ChunkedDownloadError("the entry's chunk list has no SHA-256 name");
  const std::string rel = chunk_list_path(list_sha256);
  const std::uint64_t bound = chunk_list_text_bound(file_size);
  std::string text;
  if (!(objects && objects->take(list_sha256, bound, text))) {
    text = http.get_body(base_url + rel, http.timeouts().document, static_cast<std::size_t>(bound),
                         Caching::Allowed);
  }
  if (text.size() > bound) throw ChunkedDownloadError(rel + ": longer than a chunk list of the file can be");
  if (sha256_hex(text) != list_sha256) throw ChunkedDownloadError(rel + ": chunk list hash mismatch");
  try {
    return read_chunk_list(text, file_size);
  } catch (const ChunkListError& e) {
    throw ChunkedDownloadError(rel + ": " + e.what());
  }
}

ChunkedPlan plan_chunked_download(const ChunkList& list, const std::string& local_path) {
  ChunkedPlan plan;
  plan.list = list;
  // The old copy's chunks by name: where each first lies.
  std::unordered_map<std::string, std::uint64_t> held;
  {
    platform::RegularFile file = open_old_copy(local_path);
    Chunker chunker(list.parameters);
    std::vector<std::uint64_t> ends;
    std::string piece(read_piece, '\0');
    Sha256 sha;
    std::uint64_t chunk_start = 0;
    std::uint64_t consumed = 0;
    const auto chunk_ends_at = [&](std::uint64_t end) {
      held.emplace(sha.finish_hex(), chunk_start);
      sha = Sha256();
      chunk_start = end;
    };
    while (true) {
      const std::optional<std::size_t> got = file.read(piece.data(), piece.size());
      if (!got) throw ChunkedDownloadError(local_path + ": cannot read the old copy");
      if (*got == 0) break;
      const std::string_view fresh(piece.data(), *got);
      ends.clear();
      chunker.feed(fresh, ends);
      std::size_t used = 0;
      for (const std::uint64_t end : ends) {
        const auto take = static_cast<std::size_t>(end - consumed - used);
        sha.update(fresh.substr(used, take));
        used += take;
        chunk_ends_at(end);
      }
      sha.update(fresh.substr(used));
      consumed += *got;
    }
    if (const auto end = chunker.finish()) chunk_ends_at(*end);
  }
  plan.local_offsets.reserve(list.chunks.size());
  for (const ChunkRef& chunk : list.chunks) {
    const auto found = held.find(chunk.sha256);
    if (found != held.end()) {
      plan.local_offsets.emplace_back(found->second);
    } else {
      plan.local_offsets.emplace_back(std::nullopt);
      plan.fetch_bytes += chunk.stored_length;
      ++plan.fetch_requests;
    }
  }
  return plan;
}

std::string assemble_chunked_file(HttpClient& http, const std::string& base_url, const ChunkedPlan& plan,
                                  const std::string& local_path, const ChunkedOutput& out,
                                  StoreObjects* objects) {
  std::optional<platform::RegularFile> old_copy;
  Md5 md5;
  std::string bytes;
  for (std::size_t i = 0; i < plan.list.chunks.size(); ++i) {
    const ChunkRef& chunk = plan.list.chunks[i];
    if (const std::optional<std::uint64_t> offset = plan.local_offsets[i]) {
      if (!old_copy) old_copy = open_old_copy(local_path);
      read_exactly(*old_copy, *offset, chunk.length, bytes, local_path);
      // The old copy may have changed since it was cut.
      if (sha256_hex(bytes) != chunk.sha256) {
        throw ChunkedDownloadError(local_path + ": the old copy changed while it was read");
      }
    } else if (!(objects && objects->take(chunk.sha256, chunk.length, bytes) &&
                 bytes.size() == chunk.length)) {
      fetch_chunk(http, base_url, chunk, bytes);
    }
    md5.update(bytes);
    out(bytes);
  }
  return md5.finish_hex();
}

bool install_chunked_download(HttpClient& http, const std::string& base_url, const ManifestEntry& entry,
                              const std::string& local_path, const std::function<void(std::uint64_t)>& seen,
                              StoreObjects* objects) {
  if (!entry.chunk_list) return false;
  const std::optional<std::uint64_t> size = entry.size.whole_bytes();
  const std::int64_t limit = config().MAX_DECOMPRESSED_SIZE;
  if (!size || limit < 0 || *size > static_cast<std::uint64_t>(limit)) return false;
  if (local_path.find('\0') != std::string::npos || !platform::RegularFile::open_regular(local_path))
    return false;

  const ChunkList list = fetch_chunk_list(http, base_url, *entry.chunk_list, *size, objects);
  const ChunkedPlan plan = plan_chunked_download(list, local_path);
  if (!plan.worth_fetching() && !(objects && fetched_beyond(plan, *objects) <= list.size / 2)) return false;

  // Dropped before its commit, the install removes its temporary file.
  AtomicInstall install(local_path);
  std::uint64_t written = 0;
  const std::string md5 = assemble_chunked_file(
      http, base_url, plan, local_path,
      [&](std::string_view piece) {
        install.write(piece);
        written += piece.size();
        if (seen) seen(written);
      },
      objects);
  if (md5 != entry.hash) throw ChunkedDownloadError(local_path + ": rebuilt file hash mismatch");
  install.commit();
  return true;
}

}  // namespace updater
