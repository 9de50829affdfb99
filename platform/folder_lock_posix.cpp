#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/folder_lock.hpp"

namespace updater::platform {
namespace {

[[noreturn]] void throw_errno(int error, const std::string& path) {
  throw std::system_error(error, std::system_category(), path);
}

int open_lock_file(const std::string& path) {
  // O_NOFOLLOW: a link at the name is refused, never followed to make or
  // lock a file elsewhere. O_CLOEXEC: the game that a run starts does not
  // inherit the descriptor and with it the lock.
  constexpr int flags = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
  } while (fd < 0 && errno == EINTR);
  // A lock file that this user may read but not write, in a folder that it
  // may not write either, still takes the lock: flock asks for no access.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    const int refused = errno;
    do {
      fd = ::open(path.c_str(), O_RDONLY | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) errno = refused;
  }
  if (fd < 0) throw_errno(errno, path);
  return fd;
}

}  // namespace

std::optional<FolderLock> FolderLock::try_lock(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw_errno(EINVAL, path);
  FolderLock lock(open_lock_file(path));
  struct stat status {};
  if (::fstat(lock.fd_, &status) != 0) throw_errno(errno, path);
  if (!S_ISREG(status.st_mode)) throw_errno(EINVAL, path);
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw_errno(errno, path);
  }
  return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the only descriptor of the open file lets go of its lock.
FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace updater::platform
