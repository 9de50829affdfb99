#include "tools/publish/gzip_copy.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "trust/errors.hpp"

namespace updater::publish {

struct GzipWriter::State {
  z_stream z{};
  uLong crc = 0;
  std::uint32_t length = 0;  // modulo 2^32, as the trailer holds it
  bool header_written = false;
};

namespace {

void append_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Runs deflate until it has taken all its input (or, when finishing, until
// the stream ends), appending everything it produces.
void pump(z_stream& z, int flush, std::string& out) {
  unsigned char buf[64 * 1024];
  int rc = Z_OK;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw Failure("deflate failed");
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - z.avail_out);
  } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

void write_header(std::string& out) {
  // ID1 ID2 CM FLG, MTIME 0, XFL 2 (best compression), OS 255 (unknown).
  static constexpr unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};
  out.append(reinterpret_cast<const char*>(header), sizeof header);
}

}  // namespace

GzipWriter::GzipWriter() : state_(std::make_unique<State>()) {
  // Raw deflate (negative window bits): the header and trailer are written
  // here, so that no field of them depends on the machine or the zlib build.
  if (deflateInit2(&state_->z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Failure("cannot start deflate");
  }
  state_->crc = crc32(0L, Z_NULL, 0);
}

GzipWriter::~GzipWriter() { deflateEnd(&state_->z); }

void GzipWriter::add(std::string_view piece, std::string& out) {
  if (!state_->header_written) {
    write_header(out);
    state_->header_written = true;
  }
  auto& z = state_->z;
  while (!piece.empty()) {
    // zlib counts in uInt; very large pieces go in parts.
    const std::size_t n = std::min<std::size_t>(piece.size(), std::size_t{1} << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(n);
    state_->crc = crc32(state_->crc, z.next_in, z.avail_in);
    state_->length += static_cast<std::uint32_t>(n);
    pump(z, Z_NO_FLUSH, out);
    piece.remove_prefix(n);
  }
}

void GzipWriter::finish(std::string& out) {
  if (!state_->header_written) {
    write_header(out);
    state_->header_written = true;
  }
  state_->z.next_in = nullptr;
  state_->z.avail_in = 0;
  pump(state_->z, Z_FINISH, out);
  append_le32(out, static_cast<std::uint32_t>(state_->crc));
  append_le32(out, state_->length);
}

namespace {

constexpr std::size_t window_size = 32 * 1024;

// One block as raw deflate that ends on a byte boundary without ending the
// stream, primed with the data before it.
std::string deflate_block(std::string_view dictionary, std::string_view block) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Failure("cannot start deflate");
  std::string out;
  try {
    if (!dictionary.empty() && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                    static_cast<uInt>(dictionary.size())) != Z_OK) {
      throw Failure("cannot set the deflate dictionary");
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(block.size());
    pump(z, Z_SYNC_FLUSH, out);
  } catch (...) {
    deflateEnd(&z);
    throw;
  }
  deflateEnd(&z);
  return out;
}

// The final, empty block that ends a raw deflate stream.
std::string final_block() {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Failure("cannot start deflate");
  std::string out;
  z.next_in = nullptr;
  z.avail_in = 0;
  pump(z, Z_FINISH, out);
  deflateEnd(&z);
  return out;
}

}  // namespace

BlockGzipWriter::BlockGzipWriter(unsigned threads) : threads_(std::max(1u, threads)) {
  crc_ = crc32(0L, Z_NULL, 0);
}

BlockGzipWriter::~BlockGzipWriter() {
  for (auto& t : running_) t.join();
}

// Compresses the first `bytes` of pending_ on the threads while the caller
// goes on reading; the pieces are collected by the next call.
void BlockGzipWriter::start_batch(std::size_t bytes) {
  batch_dictionary_ = window_;
  batch_.assign(pending_, 0, bytes);
  pending_.erase(0, bytes);
  if (bytes >= window_size) {
    window_.assign(batch_, bytes - window_size, window_size);
  } else {
    window_.append(batch_);
    if (window_.size() > window_size) window_.erase(0, window_.size() - window_size);
  }
  const std::size_t count = (bytes + block_size - 1) / block_size;
  pieces_.assign(count, std::string());
  failures_.assign(count, nullptr);
  auto work = [this, count](std::size_t first, std::size_t step) {
    const std::string_view data(batch_);
    for (std::size_t i = first; i < count; i += step) {
      try {
        const std::size_t start = i * block_size;
        std::string_view dictionary = batch_dictionary_;
        if (i > 0) {
          const std::size_t from = start >= window_size ? start - window_size : 0;
          dictionary = data.substr(from, start - from);
        }
        pieces_[i] = deflate_block(dictionary, data.substr(start, block_size));
      } catch (...) {
        failures_[i] = std::current_exception();
      }
    }
  };
  const std::size_t workers = std::min<std::size_t>(threads_, count);
  for (std::size_t t = 0; t < workers; ++t) {
    try {
      running_.emplace_back(work, t, workers);
    } catch (const std::system_error&) {
      // The blocks of the threads that could not start are done here.
      for (std::size_t rest = t; rest < workers; ++rest) work(rest, workers);
      break;
    }
  }
}

void BlockGzipWriter::collect(std::string& out) {
  if (!header_written_) {
    write_header(out);
    header_written_ = true;
  }
  for (auto& t : running_) t.join();
  running_.clear();
  for (const auto& f : failures_) {
    if (f) std::rethrow_exception(f);
  }
  for (const auto& piece : pieces_) out += piece;
  pieces_.clear();
  failures_.clear();
}

void BlockGzipWriter::add(std::string_view piece, std::string& out) {
  crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
  length_ += static_cast<std::uint32_t>(piece.size());
  pending_.append(piece);
  const std::size_t batch = threads_ * block_size;
  if (pending_.size() >= batch) {
    collect(out);
    start_batch(pending_.size() / block_size * block_size);
  }
}

void BlockGzipWriter::finish(std::string& out) {
  collect(out);
  if (!pending_.empty()) {
    start_batch(pending_.size());
    collect(out);
  }
  out += final_block();
  append_le32(out, static_cast<std::uint32_t>(crc_));
  append_le32(out, length_);
}

std::string block_gzip_bytes(std::string_view data, unsigned threads) {
  constexpr std::size_t block_size = BlockGzipWriter::block_size;
  const std::size_t count = (data.size() + block_size - 1) / block_size;
  std::vector<std::string> pieces(count);
  std::vector<uLong> crcs(count);
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        const std::size_t start = i * block_size;
        const std::size_t from = start >= window_size ? start - window_size : 0;
        const std::string_view block = data.substr(start, block_size);
        pieces[i] = deflate_block(data.substr(from, start - from), block);
        crcs[i] = crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(block.data()), block.size());
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  const std::size_t workers = std::min<std::size_t>(std::max(1u, threads), count);
  for (std::size_t t = 1; t < workers; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      // The threads already running, this one included, do the rest.
      break;
    }
  }
  work();
  for (auto& t : pool) t.join();
  for (const auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
  std::string out;
  std::size_t length = 10 + 16;
  for (const auto& piece : pieces) length += piece.size();
  out.reserve(length);
  write_header(out);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t i = 0; i < count; ++i) {
    out += pieces[i];
    const std::size_t size = std::min(block_size, data.size() - i * block_size);
    crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(size));
  }
  out += final_block();
  append_le32(out, static_cast<std::uint32_t>(crc));
  append_le32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

std::string gzip_bytes(std::string_view data) {
  GzipWriter writer;
  std::string out;
  writer.add(data, out);
  writer.finish(out);
  return out;
}

}  // namespace updater::publish
