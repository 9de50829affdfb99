// A file read at any offset, from several threads at once, for the
// deployer's tool. POSIX only, in positioned_file_posix.cpp: the tool runs
// where the server's folder is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace updater::platform {

class PositionedFile {
 public:
  // Opens `path` for reading; check with operator bool.
  explicit PositionedFile(const std::string& path);
  ~PositionedFile();
  PositionedFile(const PositionedFile&) = delete;
  PositionedFile& operator=(const PositionedFile&) = delete;

  explicit operator bool() const noexcept { return fd_ >= 0; }
  // The length of a regular file; nothing else is one.
  bool is_regular() const noexcept;
  std::uint64_t size() const noexcept;
  // Exactly `size` bytes from `at` into `out` (resized to them), or false.
  bool read(std::uint64_t at, std::size_t size, std::string& out) const;
  // Up to `size` bytes from `at` into `out`: how many, 0 at the end, -1 on
  // failure.
  long long read_some(std::uint64_t at, char* out, std::size_t size) const noexcept;

 private:
  int fd_;
};

}  // namespace updater::platform
