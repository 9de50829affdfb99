#include "engine/chunked_download.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <thread>
#include <unordered_map>

#include "config/config.hpp"
#include "engine/atomic_write.hpp"
#include "engine/fanout.hpp"
#include "engine/gzip.hpp"
#include "engine/md5.hpp"
#include "engine/sha256.hpp"
#include "platform/regular_file.hpp"

namespace updater {
namespace {

// Pieces in which the old copy is read, and how many of them are held at
// once while the threads beside the reading one digest them. The cut's
// namers each hash whole chunks, so that its ring must span a few chunks
// for all of them to work at once. The assembly's ring lets the MD5, which
// sets its pace, go on while a write of the new file stalls.
constexpr std::size_t read_piece = std::size_t{1} << 20;
constexpr std::size_t cut_pieces_held = 8;
constexpr std::size_t copy_pieces_held = 8;

// How many threads name the chunks of the cut beside the one that cuts:
// SHA-256 runs at about half the speed of the gear hash, so that two or
// three keep up with it.
std::size_t naming_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 3);
}

platform::RegularFile open_old_copy(const std::string& local_path) {
  std::optional<platform::RegularFile> file = platform::RegularFile::open_regular(local_path);
  if (!file) throw ChunkedDownloadError(local_path + ": cannot read the old copy");
  return std::move(*file);
}

// Exactly `size` bytes of `file` from `offset` into `data`.
void read_exactly(platform::RegularFile& file, std::uint64_t offset, char* data, std::size_t size,
                  const std::string& local_path) {
  std::size_t filled = 0;
  while (filled < size) {
    const std::optional<std::size_t> got = file.read_at(offset + filled, data + filled, size - filled);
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

// A piece of the old copy as it was read for the cut, and the ends of the
// chunks that end inside it.
struct CutPiece {
  std::string bytes;  // its first `size` bytes are the piece
  std::size_t size = 0;
  std::uint64_t offset = 0;  // of its first byte in the old copy
  std::vector<std::uint64_t> ends;
};

struct NamedChunk {
  std::uint64_t index = 0;  // in the cut
  std::uint64_t offset = 0;
  std::string sha256;
};

// One of `count` threads that name the chunks of a cut: this one hashes
// every count-th chunk, from the `first`-th, and leaves the others' bytes
// alone, so that the threads share the cut's hashing evenly.
class ChunkNamer {
 public:
  ChunkNamer(std::size_t first, std::size_t count) : first_(first), count_(count) {}

  void take(const CutPiece& piece) {
    const std::string_view bytes(piece.bytes.data(), piece.size);
    std::size_t used = 0;
    for (const std::uint64_t end : piece.ends) {
      const auto length = static_cast<std::size_t>(end - piece.offset - used);
      if (mine()) {
        sha_.update(bytes.substr(used, length));
        named.push_back({index_, start_, sha_.finish_hex()});
        sha_ = Sha256();
      }
      used += length;
      ++index_;
      start_ = end;
    }
    if (mine()) sha_.update(bytes.substr(used));
  }

  std::vector<NamedChunk> named;

 private:
  bool mine() const noexcept { return index_ % count_ == first_; }

  std::size_t first_, count_;
  std::uint64_t index_ = 0;  // of the chunk that the next byte belongs to
  std::uint64_t start_ = 0;  // its offset
  Sha256 sha_;
};

// A piece of the new file as the assembly hands it on: the MD5 of the whole
// takes every piece, the check of the old copy those read from it.
struct CopiedPiece {
  std::string bytes;  // its first `size` bytes are the piece
  std::size_t size = 0;
  std::size_t chunk = 0;  // its chunk's index in the list
  bool from_old_copy = false;
  bool last = false;  // the last piece of its chunk

  std::string_view view() const noexcept { return {bytes.data(), size}; }
};

// Checks each chunk read from the old copy against its SHA-256 as its
// pieces arrive: the old copy may have changed since it was cut.
class OldCopyCheck {
 public:
  OldCopyCheck(const ChunkList& list, const std::string& local_path) : list_(list), local_path_(local_path) {}

  void take(const CopiedPiece& piece) {
    if (!piece.from_old_copy) return;
    sha_.update(piece.view());
    if (!piece.last) return;
    const bool same = sha_.finish_hex() == list_.chunks[piece.chunk].sha256;
    sha_ = Sha256();
    if (!same) throw ChunkedDownloadError(local_path_ + ": the old copy changed while it was read");
  }

 private:
  const ChunkList& list_;
  const std::string& local_path_;
  Sha256 sha_;
};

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
    // This thread reads and cuts; the namers hash the chunks beside it.
    const std::size_t count = naming_threads();
    std::vector<ChunkNamer> namers;
    namers.reserve(count);
    std::vector<Fanout<CutPiece>::Stage> stages;
    for (std::size_t first = 0; first < count; ++first) {
      ChunkNamer& namer = namers.emplace_back(first, count);
      stages.emplace_back([&namer](const CutPiece& piece) { namer.take(piece); });
    }
    Fanout<CutPiece> fanout(cut_pieces_held, std::move(stages));
    std::uint64_t consumed = 0;
    while (true) {
      CutPiece& piece = fanout.acquire();
      piece.bytes.resize(read_piece);
      const std::optional<std::size_t> got = file.read(piece.bytes.data(), piece.bytes.size());
      if (!got) throw ChunkedDownloadError(local_path + ": cannot read the old copy");
      piece.size = *got;
      piece.offset = consumed;
      piece.ends.clear();
      chunker.feed(std::string_view(piece.bytes.data(), *got), piece.ends);
      consumed += *got;
      const bool last = *got == 0;
      if (last) {
        if (const auto end = chunker.finish()) piece.ends.push_back(*end);
      }
      fanout.publish();
      if (last) break;
    }
    fanout.finish();
    std::vector<NamedChunk> named;
    for (ChunkNamer& namer : namers)
      std::move(namer.named.begin(), namer.named.end(), std::back_inserter(named));
    std::sort(named.begin(), named.end(),
              [](const NamedChunk& a, const NamedChunk& b) { return a.index < b.index; });
    for (NamedChunk& chunk : named) held.emplace(std::move(chunk.sha256), chunk.offset);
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
  // This thread reads, fetches and hands the bytes on; the MD5 of the whole
  // and the check of what the old copy gave run beside it, each on its own
  // thread.
  Md5 md5;
  OldCopyCheck check(plan.list, local_path);
  Fanout<CopiedPiece> fanout(copy_pieces_held,
                             {[&md5](const CopiedPiece& piece) { md5.update(piece.view()); },
                              [&check](const CopiedPiece& piece) { check.take(piece); }});
  std::string fetched;
  for (std::size_t i = 0; i < plan.list.chunks.size(); ++i) {
    const ChunkRef& chunk = plan.list.chunks[i];
    if (const std::optional<std::uint64_t> offset = plan.local_offsets[i]) {
      if (!old_copy) old_copy = open_old_copy(local_path);
      for (std::uint64_t done = 0; done < chunk.length;) {
        CopiedPiece& piece = fanout.acquire();
        piece.bytes.resize(read_piece);
        piece.size = static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, chunk.length - done));
        read_exactly(*old_copy, *offset + done, piece.bytes.data(), piece.size, local_path);
        done += piece.size;
        piece.chunk = i;
        piece.from_old_copy = true;
        piece.last = done == chunk.length;
        fanout.publish();
        // The slot stays this piece's until the next acquire.
        out(piece.view());
      }
    } else {
      if (!(objects && objects->take(chunk.sha256, chunk.length, fetched) && fetched.size() == chunk.length))
        fetch_chunk(http, base_url, chunk, fetched);
      out(fetched);
      for (std::size_t done = 0; done < fetched.size();) {
        CopiedPiece& piece = fanout.acquire();
        piece.size = std::min(read_piece, fetched.size() - done);
        piece.bytes.assign(fetched, done, piece.size);
        done += piece.size;
        piece.chunk = i;
        piece.from_old_copy = false;
        piece.last = done == fetched.size();
        fanout.publish();
      }
    }
  }
  fanout.finish();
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
