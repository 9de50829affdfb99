#include "tools/publish/publish_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/atomic_write.hpp"
#include "engine/md5.hpp"
#include "platform/new_file.hpp"
#include "platform/positioned_file.hpp"
#include "tools/publish/gzip_copy.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/threads.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

constexpr std::size_t chunk_size = 1 << 20;

// The copies and documents of a client folder are there to be served:
// everyone may read them, only the deployer may change them.
void make_readable_to_all(const std::string& path) {
  std::error_code ec;
  fs::permissions(
      path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
      ec);
  if (ec) throw Failure(path + ": cannot set its permissions: " + ec.message());
}

// A new file at `path`, never one that was there, a link included.
platform::NewFile create_new(const std::string& path) {
  std::optional<platform::NewFile> file;
  try {
    file = platform::create_exclusive(path);
  } catch (const std::system_error& e) {
    throw Failure(path + ": cannot create: " + e.code().message());
  }
  if (!file)
    throw Failure(path + ": cannot create: " + std::make_error_code(std::errc::file_exists).message());
  return std::move(*file);
}

void write_all(platform::NewFile& file, std::string_view bytes, const std::string& path) {
  try {
    file.write_all(bytes);
  } catch (const std::system_error& e) {
    throw Failure(path + ": cannot write: " + e.code().message());
  }
}

// Closing reports what a late write failure (a full disk over NFS) says.
void close_readable(platform::NewFile& file, const std::string& path) {
  try {
    file.close();
  } catch (const std::system_error& e) {
    throw Failure(path + ": cannot write: " + e.code().message());
  }
  make_readable_to_all(path);
}

// Writes the compressed copy `gz` beside the published file at `out_path`
// and records it, with its digest, in `result`.
void publish_compressed_copy(PublishedFile& result, const std::string& gz, const std::string& out_path,
                             std::string md5_hex = {}) {
  if (md5_hex.empty()) {
    updater::Md5 md5;
    md5.update(gz);
    md5_hex = md5.finish_hex();
  }
  result.compressed = true;
  result.compressed_hash = std::move(md5_hex);
  const std::string gz_path = compressed_path(out_path);
  platform::NewFile gz_out = create_new(gz_path);
  write_all(gz_out, gz, gz_path);
  close_readable(gz_out, gz_path);
}

}  // namespace

namespace {

// A large file published on several threads at once: one reads it through
// into its copy, one into its digest, and the others read its blocks each
// by itself and deflate them (on `gzip_threads`). Gives nothing when the
// file no longer has the size it had in the scan.
std::optional<PublishedFile> publish_large_file(const GameFile& file, const std::string& out_path,
                                                bool may_compress, unsigned gzip_threads,
                                                const std::function<void()>& on_file_staged) {
  const platform::PositionedFile source(file.source);
  if (!source) throw Failure(file.rel_path + ": cannot open: " + std::strerror(errno));
  if (source.size() != file.size) return std::nullopt;
  platform::NewFile out = create_new(out_path);
  // The copy on one thread, the digest on another, the compressed copy on
  // the others; each reads the file by itself. The blocks are read apart
  // from the copy: a file that changes meanwhile fails here, or the check
  // of the release finds the copy or its compressed copy wrong.
  auto stream = [&](const std::function<void(std::string_view)>& use) {
    std::vector<char> buf(chunk_size);
    std::uint64_t at = 0;
    while (true) {
      const long long got = source.read_some(at, buf.data(), buf.size());
      if (got < 0) throw Failure(file.rel_path + ": cannot read: " + std::strerror(errno));
      if (got == 0) break;
      use(std::string_view(buf.data(), static_cast<std::size_t>(got)));
      at += static_cast<std::uint64_t>(got);
    }
    if (at != file.size) throw Failure(file.rel_path + ": changed while it was published");
  };
  Beside copying([&] {
    stream([&](std::string_view piece) { write_all(out, piece, out_path); });
    close_readable(out, out_path);
    if (on_file_staged) on_file_staged();
  });
  std::string hash;
  Beside digesting([&] {
    updater::Md5 md5;
    stream([&](std::string_view piece) { md5.update(piece); });
    hash = md5.finish_hex();
  });
  BlockGzipCopy gz;
  std::exception_ptr failure;
  try {
    if (may_compress) {
      gz = block_gzip_copy(
          file.size,
          [&](std::uint64_t at, std::size_t size, std::string& bytes) {
            if (!source.read(at, size, bytes))
              throw Failure(file.rel_path + ": changed while it was published");
            return true;
          },
          gzip_threads);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  copying.join();
  digesting.join();
  if (failure) std::rethrow_exception(failure);

  PublishedFile result;
  result.hash = hash;
  result.size = file.size;
  if (may_compress && compression_pays(file.size, gz.bytes.size())) {
    publish_compressed_copy(result, gz.bytes, out_path, std::move(gz.md5_hex));
    result.copy_block_ends = std::move(gz.block_ends);
  }
  return result;
}

// The compressed copies of the large files made at once, held in memory
// until they are known to pay, take at most this much; the other files
// stream through a buffer.
constexpr std::uint64_t whole_files_budget = std::uint64_t{1} << 30;
std::atomic<std::uint64_t> whole_files_held{0};

// A share of the budget, or nothing when it is taken.
class WholeFileShare {
 public:
  explicit WholeFileShare(std::uint64_t bytes) : bytes_(bytes) {
    std::uint64_t held = whole_files_held.load();
    do {
      if (held + bytes_ > whole_files_budget) {
        bytes_ = 0;
        return;
      }
    } while (!whole_files_held.compare_exchange_weak(held, held + bytes_));
  }
  ~WholeFileShare() { whole_files_held -= bytes_; }
  WholeFileShare(const WholeFileShare&) = delete;
  WholeFileShare& operator=(const WholeFileShare&) = delete;
  explicit operator bool() const { return bytes_ != 0; }

 private:
  std::uint64_t bytes_;
};

}  // namespace

// One read of the game file feeds the copy, its digest and its compressed
// copy. The compressed copy is kept in memory until it is known to pay.
PublishedFile publish_game_file(const GameFile& file, const std::string& client_dir, bool may_compress,
                                unsigned gzip_threads, const std::function<void()>& on_file_staged) {
  const std::string out_path = client_dir + "/" + file.rel_path;
  if (gzip_threads > 1 && file.size > large_file_size) {
    // The file and a compressed copy as large as it at most.
    if (const WholeFileShare share(2 * file.size); share) {
      if (auto published = publish_large_file(file, out_path, may_compress, gzip_threads, on_file_staged)) {
        return *published;
      }
    }
  }
  GameFileReader in(file);
  platform::NewFile out = create_new(out_path);

  updater::Md5 md5;
  // A large file alone may take every thread for its compressed copy.
  std::optional<GzipWriter> gzip;
  std::optional<BlockGzipWriter> blocks;
  if (gzip_threads > 1 && file.size > large_file_size) {
    blocks.emplace(gzip_threads);
  } else {
    gzip.emplace();
  }
  std::string gz;
  std::vector<char> buf(chunk_size);
  std::uint64_t size = 0;
  for (std::string_view piece; !(piece = in.next(buf.data(), buf.size())).empty();) {
    size += piece.size();
    md5.update(piece);
    write_all(out, piece, out_path);
    if (may_compress) {
      gzip ? gzip->add(piece, gz) : blocks->add(piece, gz);
      // A copy that has already grown past what pays is dropped early.
      if (!compression_pays(file.size, gz.size())) may_compress = false;
    }
  }
  close_readable(out, out_path);
  if (on_file_staged) on_file_staged();

  PublishedFile result;
  result.hash = md5.finish_hex();
  result.size = size;
  if (may_compress) {
    gzip ? gzip->finish(gz) : blocks->finish(gz);
    if (compression_pays(size, gz.size())) publish_compressed_copy(result, gz, out_path);
  }
  return result;
}

bool compression_pays(std::uint64_t file_size, std::uint64_t compressed_size) noexcept {
  return compressed_size * 10 <= file_size * 9;
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
  try {
    _atomic_write(path, bytes);
  } catch (const std::system_error& e) {
    throw Failure(path + ": cannot write: " + e.code().message());
  }
  // The install keeps a new file to its owner.
  make_readable_to_all(path);
}

ManifestEntry manifest_entry(const PublishedFile& published) {
  ManifestEntry entry;
  entry.hash = published.hash;
  entry.size = DeclaredSize(published.size);
  if (published.compressed) {
    entry.compressed = true;
    entry.compressed_hash = published.compressed_hash;
  }
  entry.chunk_list = published.chunk_list;
  entry.sha256 = published.sha256;
  entry.packs = published.packs;
  return entry;
}

}  // namespace updater::publish
