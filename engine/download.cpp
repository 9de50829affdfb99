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

// Collects a body up to the read limit into the run's buffer and digests
// it as it arrives, while each piece is still in the processor's cache. An
// announced length, itself bounded by the limit, sizes the buffer once, so
// that a large body is not copied from one buffer into the next as it grows.
class BoundedBody : public BodySink {
 public:
  BoundedBody(ByteBuffer& buffer, std::size_t read_limit) : buffer_(buffer), cap_(read_limit + 1) {
    buffer_.clear();
  }

  void announce_length(std::uint64_t length) override {
    buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, cap_)));
  }
  bool write(std::string_view piece) override {
    piece = piece.substr(0, cap_ - buffer_.size());
    buffer_.append(piece, cap_);
    md5_.update(piece);
    return buffer_.size() < cap_;
  }
  // The digest of everything received; asked for once.
  std::string digest() { return md5_.finish_hex(); }

 private:
  ByteBuffer& buffer_;
  std::size_t cap_;
  Md5 md5_;
};

// Digests are compared as exact text: a value that is no text never matches.
bool digest_matches(const std::string& digest, const std::optional<std::string>& expected) {
  return expected.has_value() && *expected == digest;
}

// The compressed copy, in the order of its tests. False, or any exception,
// means that the copy is of no use and the plain file is to be fetched.
bool install_compressed_copy(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                             const ManifestEntry& entry, const std::string& local_path,
                             const SizeLimit& limit, DownloadBuffers& buffers) {
  const std::string url = base_url + encode_url_path(rel_path + config().COMPRESSED_SUFFIX);
  BoundedBody received(buffers.body, limit.read_limit());
  http.get(url, http.timeouts().compressed, received);
  if (limit.exceeded_by(buffers.body.size())) return false;
  if (!digest_matches(received.digest(), entry.compressed_hash)) return false;
  if (!limit.admits(entry.size)) return false;

  Md5 decoded_md5;
  gunzip_into(buffers.body.view(), limit.read_limit(), buffers.decoded,
              [&](std::string_view piece) { decoded_md5.update(piece); });
  if (limit.exceeded_by(buffers.decoded.size())) return false;
  if (decoded_md5.finish_hex() != entry.hash) return false;
  _atomic_write(local_path, buffers.decoded.view());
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
                    const ManifestEntry& entry, const std::string& local_path, DownloadBuffers& buffers) {
  const SizeLimit limit(config().MAX_DECOMPRESSED_SIZE);
  const TrimAfterFile trim(buffers);

  if (entry.chunk_list) {
    try {
      if (install_chunked_download(http, base_url, entry, local_path)) return;
    } catch (const std::exception&) {
      // A missing or wrong list, a bad chunk, a changed old copy: the
      // whole file is fetched as without a list.
    }
  }
  if (entry.compressed) {
    try {
      if (install_compressed_copy(http, base_url, rel_path, entry, local_path, limit, buffers)) return;
    } catch (const std::exception&) {
      // Whatever went wrong with the compressed copy, exhausted memory
      // included, the plain file may still be fine.
    }
  }
  // A plain file needs no room for decoded data: what an earlier file left
  // there is given back, so that a plain download holds only its own body.
  buffers.decoded.release();

  const std::string url = base_url + encode_url_path(rel_path);
  BoundedBody body(buffers.body, limit.read_limit());
  http.get(url, http.timeouts().plain, body);
  if (limit.exceeded_by(buffers.body.size()))
    throw Failure(rel_path + " exceeds MAX_DECOMPRESSED_SIZE, aborting download");
  if (body.digest() != entry.hash) throw Failure(rel_path + ": downloaded file hash mismatch");
  _atomic_write(local_path, buffers.body.view());
}

}  // namespace updater
