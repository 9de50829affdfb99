// The compressed copy of a game file, written as one gzip member that is the
// same on every run and every machine: zlib level 9, modification time 0, no
// file name, operating system "unknown".
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/publish/threads.hpp"

namespace updater::publish {

class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Feeds the next piece of the file; compressed bytes are appended to `out`.
  void add(std::string_view piece, std::string& out);
  // Ends the member (deflate end, CRC-32, length) and appends the rest.
  void finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The gzip member of a large file made on several threads: the data is cut
// into blocks of `block_size`, each deflated on its own (zlib level 9) with
// the 32 KiB before it as its dictionary and ended on a byte boundary, and the
// pieces are joined in order after one header, with one final empty block and
// one trailer. A block that deflate could shrink by less than half a percent
// (bytes spread like noise, hardly a repeat in the window) is stored as it
// is instead, which is many times quicker. The bytes depend on the data alone, never on the number of
// threads; they differ from GzipWriter's, and decode to the same data.
class BlockGzipWriter {
 public:
  static constexpr std::size_t block_size = std::size_t{1} << 20;

  explicit BlockGzipWriter(unsigned threads);
  ~BlockGzipWriter();
  BlockGzipWriter(const BlockGzipWriter&) = delete;
  BlockGzipWriter& operator=(const BlockGzipWriter&) = delete;

  // Feeds the next piece. Once a batch of whole blocks (one per thread) has
  // filled, its compression starts in the background, and the bytes of the
  // batch before it are appended to `out`.
  void add(std::string_view piece, std::string& out);
  // Compresses the rest, ends the member and appends it.
  void finish(std::string& out);

 private:
  void start_batch(std::size_t bytes);
  void collect(std::string& out);

  unsigned threads_;
  std::string pending_;  // fed, not yet compressed
  std::string window_;   // the last 32 KiB before pending_
  std::string batch_;    // being compressed
  std::string batch_dictionary_;
  std::vector<std::string> pieces_;
  std::vector<std::exception_ptr> failures_;
  WorkerThreads running_;
  unsigned long crc_ = 0;
  std::uint32_t length_ = 0;
  bool header_written_ = false;
};

// The member that BlockGzipWriter makes of `data`, byte for byte, with all
// of the data at hand: every block is deflated on one of `threads` threads
// at once, none waits for the reading of the next.
std::string block_gzip_bytes(std::string_view data, unsigned threads);

// That member with its MD5, made as the blocks come, and the offset in it
// at which each block's deflate data ends.
struct BlockGzipCopy {
  std::string bytes;
  std::string md5_hex;
  std::vector<std::uint64_t> block_ends;
};
BlockGzipCopy block_gzip_copy(std::string_view data, unsigned threads);

// The same for `size` bytes that `read` gives: exactly `size` bytes from
// offset `at` into `out`, or false, from any thread. Each block is read
// with the 32 KiB before it by the thread that deflates it.
using BlockReads = std::function<bool(std::uint64_t at, std::size_t size, std::string& out)>;
BlockGzipCopy block_gzip_copy(std::uint64_t size, const BlockReads& read, unsigned threads);

// Whether a gzip decoder reads the file at `copy_path` as exactly the
// `data_size` bytes of the file at `data_path`, found on `threads` threads
// without holding either file whole: the copy must be one that
// block_gzip_copy made, with its `block_ends`, and each block is decoded
// on its own from the data before it. A block that gives its part of the
// data, between two blocks and on a byte boundary, leaves a decoder of the
// whole copy as the next block's own decoder starts; the final block, the
// CRC-32 and the length close the member, and nothing follows it. False
// when any of this does not hold, also for a copy that another decoder
// would read as the data: the caller then decodes the whole in order.
bool staged_copy_decodes_to(const std::string& copy_path, const std::string& data_path,
                            const std::vector<std::uint64_t>& block_ends, std::uint64_t data_size,
                            unsigned threads);

// The whole gzip member of `data` in one call.
std::string gzip_bytes(std::string_view data);

}  // namespace updater::publish
