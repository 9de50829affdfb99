// The compressed copy of a game file, written as one gzip member that is the
// same on every run and every machine: zlib level 9, modification time 0, no
// file name, operating system "unknown".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// The whole gzip member of `data` in one call.
std::string gzip_bytes(std::string_view data);

}  // namespace updater::publish
