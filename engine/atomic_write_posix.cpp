#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "engine/atomic_write_platform.hpp"
#include "platform/paths.hpp"

namespace updater::detail {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

// The process's file-creation mask, read where reading does not change it:
// umask() can only be read by setting it, which would let a file that
// another thread creates meanwhile take the wrong mode.
mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (const std::exception&) {
      break;
    }
  }
  // A kernel without the line: the usual mask of a desktop session.
  return 022;
}

// Whether `target` names the game's executable: the same folder, seen by its
// identity rather than its spelling, and the same name. The file itself
// need not exist yet.
bool is_game_executable(const std::string& target) {
  const std::string& game_exe = config().GAME_EXE;
  if (game_exe.empty() || platform::file_name(game_exe) != platform::file_name(target)) return false;
  const std::string target_folder = platform::parent_path(target);
  struct stat game_dir {};
  struct stat target_dir {};
  if (::stat(platform::parent_path(game_exe).c_str(), &game_dir) != 0) return false;
  if (::stat(target_folder.empty() ? "." : target_folder.c_str(), &target_dir) != 0) return false;
  return game_dir.st_dev == target_dir.st_dev && game_dir.st_ino == target_dir.st_ino;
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
  std::optional<unsigned> replaced;
  struct stat old {};
  if (::lstat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode)) replaced = old.st_mode & 07777;
  const auto mode = static_cast<mode_t>(installed_mode(creation_mask(), replaced, is_game_executable(to)));
  // By name: the temporary file was made by this process, exclusively, and
  // a descriptor could not be had for a mask that leaves its owner no read.
  if (::chmod(from.c_str(), mode) != 0) throw_errno(errno, from);
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, to);
}

void remove_file_quietly(const std::string& path) noexcept { ::unlink(path.c_str()); }

}  // namespace updater::detail
