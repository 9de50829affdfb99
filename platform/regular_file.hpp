// A local file opened for reading only when it is a regular file, asked
// through the open handle, so that a named pipe, a device or a folder at the
// path is never read and never holds the caller. The whole-file read and the
// digest both open files this way. Beside it, the one look at a file's size
// and last write that tells whether it changed since an earlier look. POSIX
// in regular_file_posix.cpp, Windows in regular_file_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace updater::platform {

class RegularFile {
 public:
  // The regular file at `path` (UTF-8), links followed, opened for reading;
  // nothing when there is none there or it cannot be opened.
  static std::optional<RegularFile> open_regular(const std::string& path) noexcept;

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // Reads up to `size` bytes into `out`: how many it read, 0 at the end of
  // the file, nothing when the read fails.
  std::optional<std::size_t> read(char* out, std::size_t size) noexcept;

  // Reads up to `size` bytes from `offset` into `out`, whatever was read
  // before: how many it read, 0 at the end of the file, nothing when the
  // read fails. It may move the position that read() goes on from.
  std::optional<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t size) noexcept;

  // The file's length when it was opened.
  std::uint64_t length_at_open() const noexcept { return length_; }

 private:
#ifdef _WIN32
  explicit RegularFile(void* handle) noexcept : handle_(handle) {}
  void* handle_ = nullptr;
#else
  explicit RegularFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
#endif
  std::uint64_t length_ = 0;
};

// A file's size and the time of its last write, in nanoseconds since
// 1970-01-01 UTC (as fine as the file system keeps it).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t written_ns = 0;
};

// The stamp of what `path` (UTF-8) names, links followed, taken in one look
// so that the size and the time belong together. Any kind of entry is
// looked at, not only a regular file. Nothing when the look fails, with the
// system's error code in `error`.
std::optional<FileStamp> file_stamp(const std::string& path, std::error_code& error) noexcept;

}  // namespace updater::platform
