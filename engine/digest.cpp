#include "engine/digest.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "engine/md5.hpp"

namespace updater {
namespace {

// Large reads go straight from the kernel into this buffer (the stream's own
// buffer is bypassed for reads larger than it), so there are few system
// calls while the memory used stays small and fixed whatever the file's size.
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
    const std::filesystem::path path(std::u8string(filepath.begin(), filepath.end()));
    std::error_code ec;
    // Follows links, so a link whose target is missing counts as nothing.
    // Only a regular file has contents to digest: reading a named pipe or a
    // device would hold the run for good.
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;

    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    thread_local std::vector<char> buffer(read_block);
    Md5 md5;
    while (true) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const std::streamsize got = in.gcount();
      if (in.bad()) return std::nullopt;
      if (got > 0) feed_in_pieces(md5, buffer.data(), static_cast<std::size_t>(got));
      if (got == 0 || in.eof()) break;
    }
    if (in.bad()) return std::nullopt;
    return md5.finish_hex();
  } catch (const std::exception&) {
    // A read error surfaces from the stream as an exception on some library
    // builds; out of memory is no reason to fail a check either. Both mean
    // there is nothing to compare, and the file is fetched anew.
    return std::nullopt;
  }
}

std::string get_md5_bytes(std::string_view data) {
  Md5 md5;
  md5.update(data);
  return md5.finish_hex();
}

}  // namespace updater
