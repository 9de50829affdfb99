#include "platform/file_read.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "platform/regular_file.hpp"

namespace updater::platform {

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  std::optional<RegularFile> file = RegularFile::open_regular(path);
  if (!file) return std::nullopt;
  try {
    // Read in one piece at the size the file has: a text that grows as it
    // is read would hold twice its size at each doubling. A file that grew
    // meanwhile is read on to its end, or to the byte past the limit.
    const std::size_t cap = std::min(limit, unbounded_read) + 1;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file->length_at_open(), cap - 1) + 1));
    std::size_t filled = 0;
    while (filled < cap) {
      if (filled == bytes.size()) bytes.resize(bytes.size() > cap / 2 ? cap : bytes.size() * 2);
      const std::optional<std::size_t> got = file->read(bytes.data() + filled, bytes.size() - filled);
      if (!got) return std::nullopt;
      if (*got == 0) break;
      filled += *got;
    }
    bytes.resize(filled);
    return bytes;
  } catch (const std::exception&) {
    // Exhausted memory.
    return std::nullopt;
  }
}

}  // namespace updater::platform
