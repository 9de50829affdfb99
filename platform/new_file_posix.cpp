#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "platform/new_file.hpp"

namespace updater::platform {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

}  // namespace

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

std::optional<NewFile> create_exclusive(const std::string& path) { return create_exclusive(path, 0600); }

std::optional<NewFile> create_exclusive(const std::string& path, unsigned mode) {
  // O_EXCL fails on any existing entry, a dangling link included; O_NOFOLLOW
  // keeps a link from being followed even where O_EXCL alone would not.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    throw_errno(errno, path);
  }
  NewFile file;
  file.fd_ = fd;
  file.path_ = path;
  return file;
}

void rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, to);
}

void rename_replacing(const std::string& from, const std::string& to, std::error_code& error) noexcept {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    error.assign(errno, std::system_category());
  } else {
    error.clear();
  }
}

void remove_file_quietly(const std::string& path) noexcept { ::unlink(path.c_str()); }

// Read where reading does not change it: umask() can only be read by
// setting it, which would let a file that another thread creates meanwhile
// take the wrong mode.
unsigned file_creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (const std::exception&) {
      break;
    }
  }
  // A kernel without the line: the usual mask of a desktop session.
  return 022;
}

std::optional<unsigned> regular_file_mode(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<unsigned>(status.st_mode & 07777);
}

void set_file_mode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw_errno(errno, path);
}

bool same_folder(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.empty() ? "." : a.c_str(), &first) != 0) return false;
  if (::stat(b.empty() ? "." : b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace updater::platform
