#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/positioned_file.hpp"

namespace updater::platform {

PositionedFile::PositionedFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

PositionedFile::~PositionedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool PositionedFile::is_regular() const noexcept {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t PositionedFile::size() const noexcept {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size)
                                                                   : 0;
}

long long PositionedFile::read_some(std::uint64_t at, char* out, std::size_t size) const noexcept {
  while (true) {
    const ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(at));
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

bool PositionedFile::read(std::uint64_t at, std::size_t size, std::string& out) const {
  out.resize(size);
  std::size_t filled = 0;
  while (filled < size) {
    const long long got = read_some(at + filled, out.data() + filled, size - filled);
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace updater::platform
