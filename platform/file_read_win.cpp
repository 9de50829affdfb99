#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>

#include "platform/file_read.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  try {
    // Text that is not UTF-8 names no file; the conversion throws for it.
    const std::filesystem::path target = path_from_utf8(path);
    // The open handle tells what it is: a pipe or a device opened here might
    // never end its content, so only a file on a disk is read.
    const Handle file(::CreateFileW(target.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    // The standard information tells a folder and the length in one call,
    // without the volume's details that GetFileInformationByHandle asks for.
    FILE_STANDARD_INFO info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof info) || info.Directory ||
        info.EndOfFile.QuadPart < 0) {
      return std::nullopt;
    }
    const LARGE_INTEGER size = info.EndOfFile;
    // Read in one piece at the size the file has: a text that grows as it
    // is read would hold twice its size at each doubling. A file that grew
    // meanwhile is read on to its end, or to the byte past the limit.
    const std::size_t cap = std::min(limit, unbounded_read) + 1;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size.QuadPart) + 1, cap)));
    std::size_t filled = 0;
    while (filled < cap) {
      if (filled == bytes.size()) bytes.resize(bytes.size() > cap / 2 ? cap : bytes.size() * 2);
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(file.get(), bytes.data() + filled, piece, &got, nullptr)) return std::nullopt;
      if (got == 0) break;
      filled += got;
    }
    bytes.resize(filled);
    return bytes;
  } catch (const std::exception&) {
    // Exhausted memory, or a name that is no UTF-8.
    return std::nullopt;
  }
}

}  // namespace updater::platform
