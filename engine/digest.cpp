#include "engine/digest.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/md5.hpp"
#include "platform/regular_file.hpp"

namespace updater {
namespace {

// Large reads from the kernel into this buffer: few system calls, while the
// memory used stays small and fixed whatever the file's size.
constexpr std::size_t read_block = 256 * 1024;

// The digest takes the contents in pieces of this size.
constexpr std::size_t digest_piece = 4096;

void feed_in_pieces(Md5& md5, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size; done += digest_piece) {
    md5.update(std::string_view(data + done, std::min(digest_piece, size - done)));
  }
}

}  // namespace

std::optional<std::string> get_md5(const std::string& filepath) {
  // No file can have a zero byte in its name; the system would cut the name
  // short there and digest another file.
  if (filepath.find('\0') != std::string::npos) return std::nullopt;
  try {
    // Follows links, so a link whose target is missing counts as nothing.
    // Only a regular file has contents to digest, and the open handle says
    // whether it is one: nothing is asked of the path twice.
    std::optional<platform::RegularFile> file = platform::RegularFile::open_regular(filepath);
    if (!file) return std::nullopt;
    thread_local std::vector<char> buffer(read_block);
    Md5 md5;
    std::uint64_t total = 0;
    while (true) {
      const std::optional<std::size_t> got = file->read(buffer.data(), buffer.size());
      if (!got) return std::nullopt;
      if (*got == 0) break;
      feed_in_pieces(md5, buffer.data(), *got);
      total += *got;
      // A read of a regular file that gives less than asked has met the end
      // of the file; when that end is where the open found it, the read that
      // would give nothing is spared. A file that grows, or whose length the
      // system does not tell (0 for some special file systems), is read on
      // until a read gives nothing.
      if (*got < buffer.size() && total == file->length_at_open()) break;
    }
    return md5.finish_hex();
  } catch (const std::exception&) {
    // Out of memory is no reason to fail a check: there is nothing to
    // compare, and the file is fetched anew.
    return std::nullopt;
  }
}

std::string get_md5_bytes(std::string_view data) {
  Md5 md5;
  md5.update(data);
  return md5.finish_hex();
}

}  // namespace updater
