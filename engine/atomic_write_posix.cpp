#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "engine/atomic_write_platform.hpp"

namespace updater::detail {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

}  // namespace

void random_bytes(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "random source");
    }
    filled += static_cast<std::size_t>(got);
  }
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Large buffers go out in pieces of this size. One write of many MiB makes
// the system take its cache pages in large runs at once, which costs several
// times as much, and unsteadily, on a virtual machine that hands such runs
// back to its host; pieces keep the calls few and the cost steady.
constexpr std::size_t write_piece = 256 * 1024;

void NewFile::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd_, data.data(), std::min(data.size(), write_piece));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path_);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void NewFile::flush_to_disk() {
  if (::fsync(fd_) != 0) throw_errno(errno, path_);
}

void NewFile::close() {
  // The descriptor is gone after close() whatever it reports (also on
  // EINTR on Linux), so it is never closed twice.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw_errno(errno, path_);
}

std::optional<NewFile> create_exclusive(const std::string& path) {
  // O_EXCL fails on any existing entry, a dangling link included; O_NOFOLLOW
  // keeps a link from being followed even where O_EXCL alone would not.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    throw_errno(errno, path);
  }
  NewFile file;
  file.fd_ = fd;
  file.path_ = path;
  return file;
}

void replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, to);
}

void remove_file_quietly(const std::string& path) noexcept { ::unlink(path.c_str()); }

}  // namespace updater::detail
