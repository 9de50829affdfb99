#include "tools/publish/gzip_copy.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "config/failure.hpp"
#include "engine/md5.hpp"
#include "platform/positioned_file.hpp"
#include "tools/publish/threads.hpp"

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

// Whether deflate could shrink `block`, with `dictionary` before it, by less
// than half a percent: its bytes are spread as evenly as noise (7.98 bits
// or more of entropy each, which leaves Huffman codes a quarter of a
// percent at the most), and fewer than one position in a thousand starts
// four bytes that the 32 KiB before it hold, which leaves matches a tenth
// of a percent at the most. Deflate takes as long over such bytes (already
// compressed data, noise) at every level as over any, and gains nothing.
bool hardly_compressible(std::string_view dictionary, std::string_view block) {
  if (block.size() < 65536) return false;
  std::array<std::size_t, 256> counts{};
  for (const char c : block) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  const auto size = static_cast<double>(block.size());
  for (const std::size_t n : counts) {
    if (n != 0) bits -= static_cast<double>(n) * std::log2(static_cast<double>(n) / size);
  }
  if (bits < 7.98 * size) return false;

  // The window and the block side by side.
  std::string joined;
  std::string_view all;
  if (dictionary.data() + dictionary.size() == block.data()) {
    all = std::string_view(dictionary.data(), dictionary.size() + block.size());
  } else {
    joined.reserve(dictionary.size() + block.size());
    joined.append(dictionary).append(block);
    all = joined;
  }
  const std::size_t before = dictionary.size();
  const std::size_t total = all.size();
  const auto four_at = [&](std::size_t i) {
    std::uint32_t four = 0;
    std::memcpy(&four, all.data() + i, sizeof four);
    return four;
  };
  constexpr std::uint32_t none = 0xffffffff;
  std::vector<std::uint32_t> last(std::size_t{1} << 16, none);
  std::size_t repeated = 0;
  const std::size_t most = block.size() / 1000;
  for (std::size_t i = 0; i + 4 <= total; ++i) {
    const std::uint32_t four = four_at(i);
    std::uint32_t& seen = last[(four * 2654435761u) >> 16];
    if (i >= before && seen != none && i - seen <= window_size && four_at(seen) == four &&
        ++repeated > most) {
      return false;
    }
    seen = static_cast<std::uint32_t>(i);
  }
  return true;
}

// `block` as stored deflate blocks, none of them final.
std::string stored_blocks(std::string_view block) {
  constexpr std::size_t most = 65535;
  std::string out;
  out.reserve(block.size() + 5 * (block.size() / most + 1));
  for (std::size_t at = 0; at < block.size(); at += most) {
    const std::size_t n = std::min(most, block.size() - at);
    // The block header's three bits (not final, stored), then the rest of
    // the byte, the length and its complement.
    out.push_back('\0');
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(block.substr(at, n));
  }
  return out;
}

// One block as raw deflate that ends on a byte boundary without ending the
// stream, primed with the data before it. A block that deflate could hardly
// shrink is stored as it is.
std::string deflate_block(std::string_view dictionary, std::string_view block) {
  if (hardly_compressible(dictionary, block)) return stored_blocks(block);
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

BlockGzipWriter::~BlockGzipWriter() { running_.join(); }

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
    if (!running_.start(work, t, workers)) {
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
  running_.join();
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

BlockGzipCopy block_gzip_copy(std::string_view data, unsigned threads) {
  return block_gzip_copy(
      data.size(),
      [data](std::uint64_t at, std::size_t size, std::string& out) {
        out.assign(data.substr(static_cast<std::size_t>(at), size));
        return true;
      },
      threads);
}

BlockGzipCopy block_gzip_copy(std::uint64_t size, const BlockReads& read, unsigned threads) {
  constexpr std::size_t block_size = BlockGzipWriter::block_size;
  const auto count = static_cast<std::size_t>((size + block_size - 1) / block_size);
  std::vector<std::string> pieces(count);
  std::vector<uLong> crcs(count);
  std::vector<std::exception_ptr> failures(count);
  // Set once a block's piece (or its failure) is in place.
  std::vector<char> done(count, 0);
  std::mutex lock;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::string before_and_block;
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        const std::uint64_t start = std::uint64_t{i} * block_size;
        const std::uint64_t from = start >= window_size ? start - window_size : 0;
        const auto before = static_cast<std::size_t>(start - from);
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, size - start));
        if (!read(from, before + length, before_and_block) || before_and_block.size() != before + length) {
          throw Failure("cannot read the file again");
        }
        const std::string_view all(before_and_block);
        const std::string_view block = all.substr(before);
        pieces[i] = deflate_block(all.substr(0, before), block);
        crcs[i] = crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(block.data()), block.size());
      } catch (...) {
        failures[i] = std::current_exception();
      }
      {
        std::lock_guard hold(lock);
        done[i] = 1;
      }
      finished.notify_all();
    }
  };
  // The blocks are deflated on the other threads, while this one joins the
  // pieces in order and digests them as they come.
  WorkerThreads pool;
  const std::size_t workers = std::min<std::size_t>(std::max(1u, threads), count);
  for (std::size_t t = 0; t < workers; ++t) {
    if (!pool.start(work)) break;
  }
  // Without a thread of its own, the work is done here.
  if (pool.size() == 0) work();
  BlockGzipCopy copy;
  std::string& out = copy.bytes;
  updater::Md5 md5;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::exception_ptr failure;
  auto append = [&](std::string_view bytes) {
    out += bytes;
    md5.update(bytes);
  };
  std::string header;
  write_header(header);
  append(header);
  copy.block_ends.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::unique_lock hold(lock);
      finished.wait(hold, [&] { return done[i] != 0; });
    }
    if (failures[i] && !failure) failure = failures[i];
    if (failure) continue;
    if (out.capacity() < out.size() + pieces[i].size()) {
      // Room for the rest at the rate so far, so that the copy is not moved
      // at every doubling.
      const std::size_t so_far = out.size() / (i + 1) + 1;
      out.reserve(out.size() + std::max(pieces[i].size(), so_far * (count - i)) + 64);
    }
    append(pieces[i]);
    std::string().swap(pieces[i]);
    copy.block_ends.push_back(out.size());
    const auto length =
        static_cast<z_off_t>(std::min<std::uint64_t>(block_size, size - std::uint64_t{i} * block_size));
    crc = crc32_combine(crc, crcs[i], length);
  }
  pool.join();
  if (failure) std::rethrow_exception(failure);
  std::string tail = final_block();
  append_le32(tail, static_cast<std::uint32_t>(crc));
  append_le32(tail, static_cast<std::uint32_t>(size));
  append(tail);
  copy.md5_hex = md5.finish_hex();
  return copy;
}

std::string block_gzip_bytes(std::string_view data, unsigned threads) {
  return block_gzip_copy(data, threads).bytes;
}

namespace {

// Whether the raw deflate data `piece`, read from a fresh decoder that knows
// `dictionary` as the output before it, gives exactly `expected` and leaves
// the decoder as the next piece's decoder starts: between two blocks, on a
// byte boundary, the stream not ended. With `last`, the piece must instead
// end the stream, with no output.
bool piece_decodes_to(std::string_view dictionary, std::string_view piece, std::string_view expected,
                      bool last, std::string& room) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  bool ok = dictionary.empty() || inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                       static_cast<uInt>(dictionary.size())) == Z_OK;
  room.resize(expected.size() + 1);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  z.next_out = reinterpret_cast<Bytef*>(room.data());
  z.avail_out = static_cast<uInt>(room.size());
  int rc = Z_OK;
  // Z_BLOCK stops at each boundary between blocks, where the decoder tells
  // whether it stands between two.
  // The final block may end the stream only on a call after its last byte
  // has been taken.
  while (ok && (z.avail_in > 0 || last)) {
    rc = inflate(&z, last ? Z_NO_FLUSH : Z_BLOCK);
    if (rc != Z_OK) break;
  }
  const std::size_t produced = room.size() - z.avail_out;
  if (last) {
    ok = ok && rc == Z_STREAM_END && z.avail_in == 0 && produced == 0;
  } else {
    // 128: between two blocks; 64: in the last block; the low bits: bits
    // left over in the last byte read.
    ok = ok && rc == Z_OK && z.avail_in == 0 && z.data_type == 128 && produced == expected.size() &&
         std::memcmp(room.data(), expected.data(), expected.size()) == 0;
  }
  inflateEnd(&z);
  return ok;
}

std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

namespace {}  // namespace

bool staged_copy_decodes_to(const std::string& copy_path, const std::string& data_path,
                            const std::vector<std::uint64_t>& block_ends, std::uint64_t data_size,
                            unsigned threads) {
  constexpr std::size_t block_size = BlockGzipWriter::block_size;
  constexpr std::size_t header_size = 10;
  constexpr std::size_t trailer_size = 8;
  const platform::PositionedFile copy(copy_path);
  const platform::PositionedFile data(data_path);
  if (!copy || !data || !copy.is_regular() || data.size() != data_size) return false;
  const std::uint64_t copy_size = copy.size();
  const std::size_t count = static_cast<std::size_t>((data_size + block_size - 1) / block_size);
  if (count == 0 || block_ends.size() != count || copy_size < header_size + trailer_size) return false;
  std::uint64_t at = header_size;
  for (const std::uint64_t end : block_ends) {
    if (end <= at || end > copy_size - trailer_size) return false;
    at = end;
  }
  // The header that write_header makes: no optional fields. Then the
  // trailer: the CRC-32 and the length.
  std::string header;
  std::string trailer;
  static constexpr unsigned char expected_header[4] = {0x1f, 0x8b, 8, 0};
  if (!copy.read(0, header_size, header) || std::memcmp(header.data(), expected_header, 4) != 0 ||
      !copy.read(copy_size - trailer_size, trailer_size, trailer) ||
      read_le32(trailer, 4) != static_cast<std::uint32_t>(data_size)) {
    return false;
  }

  std::vector<uLong> crcs(count);
  std::atomic<bool> good{true};
  std::atomic<std::size_t> next{0};
  // One block: false when it cannot be read, or does not give its part of
  // the data as the next block's decoder starts.
  auto check_block = [&](std::size_t i, std::string& piece, std::string& before_and_block,
                         std::string& room) {
    const std::uint64_t start = std::uint64_t{i} * block_size;
    const std::uint64_t from = start >= window_size ? start - window_size : 0;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, data_size - start));
    const std::uint64_t begin = i == 0 ? header_size : block_ends[i - 1];
    const auto before = static_cast<std::size_t>(start - from);
    if (!copy.read(begin, static_cast<std::size_t>(block_ends[i] - begin), piece) ||
        !data.read(from, before + length, before_and_block)) {
      return false;
    }
    const std::string_view all(before_and_block);
    const std::string_view block = all.substr(before);
    crcs[i] = crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(block.data()), block.size());
    return piece_decodes_to(all.substr(0, before), piece, block, false, room);
  };
  auto work = [&] {
    std::string piece;
    std::string before_and_block;
    std::string room;
    try {
      for (std::size_t i = next.fetch_add(1); i < count && good; i = next.fetch_add(1)) {
        if (!check_block(i, piece, before_and_block, room)) good = false;
      }
    } catch (const std::exception&) {
      // Memory that is not there: the whole decoding has the last word.
      good = false;
    }
  };
  run_on_threads(static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), count)), work);
  if (!good) return false;
  // The final block ends the stream where the trailer begins.
  const std::uint64_t tail = block_ends.back();
  const std::uint64_t from = data_size >= window_size ? data_size - window_size : 0;
  std::string last_window;
  std::string piece;
  std::string room;
  if (!data.read(from, static_cast<std::size_t>(data_size - from), last_window) ||
      !copy.read(tail, static_cast<std::size_t>(copy_size - trailer_size - tail), piece) ||
      !piece_decodes_to(last_window, piece, {}, true, room)) {
    return false;
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const auto length = static_cast<z_off_t>(std::min<std::uint64_t>(block_size, data_size - i * block_size));
    crc = crc32_combine(crc, crcs[i], length);
  }
  return read_le32(trailer, 0) == static_cast<std::uint32_t>(crc);
}

std::string gzip_bytes(std::string_view data) {
  GzipWriter writer;
  std::string out;
  writer.add(data, out);
  writer.finish(out);
  return out;
}

}  // namespace updater::publish
