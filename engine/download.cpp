#include "engine/download.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>

#include "engine/atomic_write.hpp"
#include "engine/digest.hpp"
#include "engine/gzip.hpp"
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
  // The declared `size` of an entry against the limit; false for a value that
  // is not a number or a flag, which the compressed attempt cannot use.
  bool admits_declared_size(const ordered_json* size) const {
    if (size == nullptr) return !exceeded_by(0);
    if (size->is_boolean()) return !exceeded_by(size->get<bool>() ? 1 : 0);
    if (size->is_number_unsigned()) return !exceeded_by(size->get<std::uint64_t>());
    if (size->is_number_integer()) return !(size->get<std::int64_t>() > limit_);
    if (size->is_number_float()) return !(size->get<double>() > static_cast<double>(limit_));
    return false;
  }

 private:
  std::int64_t limit_;
};

// Collects a body up to the read limit. An announced length, itself bounded
// by the limit, sizes the buffer once, so that a large body is not copied
// from one buffer into the next as it grows.
class BoundedBody : public BodySink {
 public:
  explicit BoundedBody(std::size_t read_limit) : cap_(read_limit + 1) {}

  void announce_length(std::uint64_t length) override {
    body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, cap_)));
  }
  bool write(std::string_view piece) override {
    body_.append(piece.substr(0, cap_ - body_.size()));
    return body_.size() < cap_;
  }
  std::string take() { return std::move(body_); }

 private:
  std::size_t cap_;
  std::string body_;
};

std::string fetch_bounded(HttpClient& http, const std::string& url, std::chrono::milliseconds timeout,
                          const SizeLimit& limit) {
  BoundedBody body(limit.read_limit());
  http.get(url, timeout, body);
  return body.take();
}

const ordered_json* member(const ordered_json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(name);
  return it == entry.end() ? nullptr : &*it;
}

// Digests are compared as exact text: a value that is no text never matches.
bool digest_matches(const std::string& digest, const ordered_json* expected) {
  return expected != nullptr && expected->is_string() && expected->get_ref<const std::string&>() == digest;
}

// The compressed copy, in the order of its tests. False, or any exception,
// means that the copy is of no use and the plain file is to be fetched.
bool install_compressed_copy(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                             const ordered_json& entry, const std::string& local_path,
                             const SizeLimit& limit) {
  const std::string url = base_url + encode_url_path(rel_path + config().COMPRESSED_SUFFIX);
  std::string received = fetch_bounded(http, url, http.timeouts().compressed, limit);
  if (limit.exceeded_by(received.size())) return false;
  if (!digest_matches(get_md5_bytes(received), member(entry, "compressed_hash"))) return false;
  if (!limit.admits_declared_size(member(entry, "size"))) return false;

  std::string decoded = gunzip(received, limit.read_limit());
  received = std::string();
  if (limit.exceeded_by(decoded.size())) return false;
  if (!digest_matches(get_md5_bytes(decoded), member(entry, "hash"))) return false;
  _atomic_write(local_path, decoded);
  return true;
}

}  // namespace

void _download_file(HttpClient& http, const std::string& base_url, const std::string& rel_path,
                    const ordered_json& entry, const std::string& local_path) {
  const SizeLimit limit(config().MAX_DECOMPRESSED_SIZE);

  const ordered_json* compressed = member(entry, "compressed");
  if (compressed != nullptr && json_truth(*compressed)) {
    try {
      if (install_compressed_copy(http, base_url, rel_path, entry, local_path, limit)) return;
    } catch (const std::exception&) {
      // Whatever went wrong with the compressed copy, exhausted memory
      // included, the plain file may still be fine.
    }
  }

  const std::string url = base_url + encode_url_path(rel_path);
  const std::string body = fetch_bounded(http, url, http.timeouts().plain, limit);
  if (limit.exceeded_by(body.size()))
    throw Failure(rel_path + " exceeds MAX_DECOMPRESSED_SIZE, aborting download");
  if (!digest_matches(get_md5_bytes(body), member(entry, "hash"))) {
    throw Failure(rel_path + ": downloaded file hash mismatch");
  }
  _atomic_write(local_path, body);
}

}  // namespace updater
