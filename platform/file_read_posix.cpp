#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "platform/file_read.hpp"

namespace updater::platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer; with
  // it the open returns at once, and the handle tells what it is. A regular
  // file reads the same either way.
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  const Descriptor fd(raw);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  try {
    // Read in one piece at the size the file has: a text that grows as it
    // is read would hold twice its size at each doubling. A file that grew
    // meanwhile is read on to its end, or to the byte past the limit.
    const std::size_t cap = std::min(limit, unbounded_read) + 1;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, cap)));
    std::size_t filled = 0;
    while (filled < cap) {
      if (filled == bytes.size()) bytes.resize(bytes.size() > cap / 2 ? cap : bytes.size() * 2);
      const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace updater::platform
