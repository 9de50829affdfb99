#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/file_read.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {

// A named pipe on Windows lives in its own name space (\\.\pipe\), never in
// a folder, so the entry's kind asked before the open is the kind opened.
std::optional<std::string> read_regular_file(const std::string& path) {
  try {
    // Text that is not UTF-8 names no file; the conversion throws for it.
    const std::filesystem::path target = path_from_utf8(path);
    std::error_code error;
    if (!std::filesystem::is_regular_file(target, error)) return std::nullopt;
    std::ifstream in(target, std::ios::binary);
    if (!in) return std::nullopt;
    // Read in one piece at the size the file has: a text that grows as it
    // is read would hold twice its size at each doubling. A file that grew
    // meanwhile is read on to its end.
    const std::uintmax_t size = std::filesystem::file_size(target, error);
    std::string bytes;
    if (!error && size < bytes.max_size()) {
      bytes.resize(static_cast<std::size_t>(size));
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (in.good()) bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    // The stream reports a read error by throwing.
    return std::nullopt;
  }
}

}  // namespace updater::platform
