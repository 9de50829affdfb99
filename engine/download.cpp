#include "engine/download.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

#include "engine/atomic_write.hpp"
#include "engine/chunked_download.hpp"
#include "engine/gzip.hpp"
#include "engine/md5.hpp"
#include "engine/pack_fetch.hpp"
#include "engine/server.hpp"

namespace updater {
namespace {

// The most bytes that a body, a compressed copy or decoded data may have.
// A negative limit (a development override can make one) lets nothing
// through, not even an empty body.
class SizeLimit {
 public:
  explicit SizeLimit(std::int64_t limit) : limit_(limit) {}

  bool exceeded_by(std::uint64_t size) const {
    return limit_ < 0 || size > static_cast<std::uint64_t>(limit_);
  }
  // How much of a body or of decoded data to take: one byte past the limit
  // is enough to tell that it is too long.
  std::size_t read_limit() const {
    if (limit_ < 0) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(limit_),
                                                            std::numeric_limits<std::size_t>::max() - 1));
  }
  // The declared `size` of an entry against the limit.
  bool admits(const DeclaredSize& size) const { return size.admitted_by(limit_); }

 private:
  std::int64_t limit_;
};

// Digests are compared as exact text: a value that is no text never matches.
bool digest_matches(const std::string& digest, const std::optional<std::string>& expected) {
  return expected.has_value() && *expected == digest;
}

// Tells the run how far the current attempt has come, when it asked.
void report(const FileBytesSeen& seen, std::uint64_t bytes) {
  if (seen) seen(bytes);
}

// How many bytes of a piece to take so that no more than `cap` arrive in all.
std::string_view within(std::string_view piece, std::uint64_t received, std::uint64_t cap) {
  return piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), cap - received)));
}

// Hands a file's content on to its temporary file in pieces of
// `write_piece`, however small the pieces in which it arrives, so that the
// writes stay few; `staging` holds what waits for the next write.
class StagedWrites {
 public:
  static constexpr std::size_t write_piece = 256 * 1024;

  StagedWrites(AtomicInstall& install, ByteBuffer& staging) : install_(install), staging_(staging) {
    staging_.clear();
  }

  void write(std::string_view piece) {
    if (staging_.size() == 0 && piece.size() >= write_piece) {
      install_.write(piece);
      return;
    }
    while (!piece.empty()) {
      const std::size_t take = std::min(piece.size(), write_piece - staging_.size());
      staging_.append(piece.substr(0, take), write_piece);
      piece.remove_prefix(take);
      if (staging_.size() == write_piece) flush();
    }
  }
  // Writes what waits; called once the content is complete.
  void flush() {
    if (staging_.size() == 0) return;
    install_.write(staging_.view());
    staging_.clear();
  }

 private:
  AtomicInstall& install_;
  ByteBuffer& staging_;
};

// The plain file: streamed to its temporary file and digested as it
// arrives, up to one byte past the limit, which tells that it is too long
// and is never written.
class PlainBody : public BodySink {
 public:
  PlainBody(const SizeLimit& limit, StagedWrites& out, const FileBytesSeen& seen)
      : limit_(limit), cap_(std::uint64_t{limit.read_limit()} + 1), out_(out), seen_(seen) {}

  bool write(std::string_view piece) override {
    piece = within(piece, received_, cap_);
    received_ += piece.size();
    if (too_long()) return false;
    md5_.update(piece);
    out_.write(piece);
    report(seen_, received_);
    return true;
  }

  bool too_long() const { return limit_.exceeded_by(received_); }
  // The digest of everything received; asked for once.
  std::string digest() { return md5_.finish_hex(); }

 private:
  const SizeLimit& limit_;
  std::uint64_t cap_;
  std::uint64_t received_ = 0;
  StagedWrites& out_;
  const FileBytesSeen& seen_;
  Md5 md5_;
};

// The compressed copy: digested, decoded, and its decoded data digested and
// streamed to its temporary file, all as the copy arrives. The transfer
// stops as soon as the copy is of no use: longer than the limit, or decoding
// past what the entry may hold.
class CopyBody : public BodySink {
 public:
  CopyBody(const SizeLimit& limit, std::size_t decoded_limit, ByteBuffer& room, StagedWrites& out,
           const FileBytesSeen& seen)
      : limit_(limit),
        cap_(std::uint64_t{limit.read_limit()} + 1),
        decoder_(decoded_limit, room, [this, &out, &seen](std::string_view piece) {
          decoded_md5_.update(piece);
          out.write(piece);
          report(seen, decoder_.output_size());
        }) {}

  bool write(std::string_view piece) override {
    piece = within(piece, received_, cap_);
    received_ += piece.size();
    if (limit_.exceeded_by(received_)) return false;
    copy_md5_.update(piece);
    return decoder_.feed(piece);
  }

  // After the transfer: whether the copy, whole and decoded whole, is the
  // file. Throws GzipError for a copy that ends inside a member.
  bool is_the_file(const ManifestEntry& entry) {
    if (limit_.exceeded_by(received_) || decoder_.past_limit()) return false;
    decoder_.finish();
    return digest_matches(copy_md5_.finish_hex(), entry.compressed_hash) &&
           decoded_md5_.finish_hex() == entry.hash;
  }

 private:
  const SizeLimit& limit_;
  std::uint64_t cap_;
  std::uint64_t received_ = 0;
  Md5 copy_md5_;
  Md5 decoded_md5_;
  GzipDecoder decoder_;
};

// A copy whose entry declares a size that no decoding may reach is of no
// use: it is asked for, and dropped at its first byte.
class UnusedBody : public BodySink {
 public:
  bool write(std::string_view) override { return false; }
};

// The most bytes that a copy may decode to: the limit, and the size that the
// entry declares when it declares a whole number of bytes. A copy that
// decodes one byte past it is dropped at once, whatever it would go on to.
std::size_t decoded_limit(const SizeLimit& limit, const ManifestEntry& entry) {
  std::size_t most = limit.read_limit();
  if (const auto declared = entry.size.whole_bytes(); declared && entry.size != DeclaredSize())
    most = static_cast<std::size_t>(std::min<std::uint64_t>(most, *declared));
  return most;
}

// The compressed copy, in the order of its tests. False, or any exception,
// means that the copy is of no use and the plain file is to be fetched; its
// temporary file is gone by then.
bool install_compressed_copy(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                             const ManifestEntry& entry, const std::string& local_path,
                             const SizeLimit& limit, DownloadBuffers& buffers, const FileBytesSeen& seen) {
  const std::string url = base_url + encode_url_path(rel_path + config().COMPRESSED_SUFFIX);
  if (!limit.admits(entry.size)) {
    UnusedBody unused;
    http.get(url, http.timeouts().compressed, unused);
    return false;
  }
  AtomicInstall install(local_path);
  StagedWrites out(install, buffers.body);
  CopyBody copy(limit, decoded_limit(limit, entry), buffers.decoded, out, seen);
  http.get(url, http.timeouts().compressed, copy);
  if (!copy.is_the_file(entry)) return false;
  out.flush();
  install.commit();
  return true;
}

// Gives back the room of a file that was unusually large once the file is
// done, however it ended.
class TrimAfterFile {
 public:
  explicit TrimAfterFile(DownloadBuffers& buffers) : buffers_(buffers) {}
  ~TrimAfterFile() { buffers_.trim(); }
  TrimAfterFile(const TrimAfterFile&) = delete;
  TrimAfterFile& operator=(const TrimAfterFile&) = delete;

 private:
  DownloadBuffers& buffers_;
};

}  // namespace

void DownloadBuffers::trim() noexcept {
  for (ByteBuffer* buffer : {&body, &decoded}) {
    if (buffer->capacity() > kept_capacity) {
      buffer->release();
    } else {
      buffer->clear();
    }
  }
}

void _download_file(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                    const ManifestEntry& entry, const std::string& local_path) {
  DownloadBuffers buffers;
  _download_file(http, base_url, rel_path, entry, local_path, buffers);
}

void _download_file(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                    const ManifestEntry& entry, const std::string& local_path, DownloadBuffers& buffers,
                    const FileBytesSeen& seen, FetchedPacks* packs) {
  const SizeLimit limit(config().MAX_DECOMPRESSED_SIZE);
  const TrimAfterFile trim(buffers);

  if (packs != nullptr && entry.sha256) {
    try {
      if (install_from_packs(*packs, entry, local_path, seen)) return;
    } catch (const std::exception&) {
      // The file could not be written from the pack: it is fetched.
    }
  }
  if (entry.chunk_list) {
    try {
      if (install_chunked_download(http, base_url, entry, local_path, seen, packs)) return;
    } catch (const std::exception&) {
      // A missing or wrong list, a bad chunk, a changed old copy: the
      // whole file is fetched as without a list.
    }
  }
  if (entry.compressed) {
    try {
      if (install_compressed_copy(http, base_url, rel_path, entry, local_path, limit, buffers, seen)) return;
    } catch (const std::exception&) {
      // Whatever went wrong with the compressed copy, exhausted memory
      // included, the plain file may still be fine.
    }
  }
  // A plain file needs no room for decoded data: what an earlier file left
  // there is given back.
  buffers.decoded.release();

  const std::string url = base_url + encode_url_path(rel_path);
  AtomicInstall install(local_path);
  StagedWrites out(install, buffers.body);
  PlainBody body(limit, out, seen);
  http.get(url, http.timeouts().plain, body);
  if (body.too_long()) throw Failure(rel_path + " exceeds MAX_DECOMPRESSED_SIZE, aborting download");
  if (body.digest() != entry.hash) throw Failure(rel_path + ": downloaded file hash mismatch");
  out.flush();
  install.commit();
}

}  // namespace updater
