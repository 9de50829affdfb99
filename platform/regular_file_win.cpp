#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {
std::optional<RegularFile> RegularFile::open_regular(const std::string& path) noexcept {
  try {
    // A path that is not well-formed UTF-8 names no file.
    if (path.empty()) return std::nullopt;
    const std::optional<std::wstring> wide = utf16_from_utf8(path);
    if (!wide) return std::nullopt;
    // Others may go on reading and writing the file, as with an ordinary
    // open for reading; a process that holds it exclusively makes the open
    // fail. A folder cannot be opened this way at all.
    HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    RegularFile file(handle);
    // Only a file on a disk: not a pipe, a console or another device.
    if (::GetFileType(handle) != FILE_TYPE_DISK) return std::nullopt;
    // The standard information alone: whether it is a folder, and its
    // length. GetFileInformationByHandle would also ask for the volume's
    // serial number, which Wine fetches from its mount manager, another
    // process, at every call.
    FILE_STANDARD_INFO information{};
    if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &information, sizeof information) ||
        information.Directory) {
      return std::nullopt;
    }
    file.length_ = static_cast<std::uint64_t>(information.EndOfFile.QuadPart);
    return file;
  } catch (...) {
    // Out of memory for the wide name: nothing to digest.
    return std::nullopt;
  }
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), length_(other.length_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    length_ = other.length_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

std::optional<std::size_t> RegularFile::read(char* out, std::size_t size) noexcept {
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle_, out, wanted, &got, nullptr)) return std::nullopt;
  return static_cast<std::size_t>(got);
}

std::optional<std::size_t> RegularFile::read_at(std::uint64_t offset, char* out, std::size_t size) noexcept {
  // On a handle opened for synchronous reads the offset of the OVERLAPPED
  // names where the read starts, and the call still waits for it.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle_, out, wanted, &got, &at)) {
    // Reading at or past the end reports the end of the file as a failure.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::nullopt;
  }
  return static_cast<std::size_t>(got);
}

namespace {

// FILETIME counts 100 ns steps from 1601-01-01 UTC.
constexpr std::int64_t filetime_of_1970 = 116444736000000000;

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path, std::error_code& error) noexcept {
  const auto fail = [&](DWORD code) -> std::optional<FileStamp> {
    error.assign(static_cast<int>(code), std::system_category());
    return std::nullopt;
  };
  try {
    const std::optional<std::wstring> wide = utf16_from_utf8(path);
    if (!wide || path.empty()) return fail(ERROR_INVALID_NAME);
    // Asking for the attributes alone opens a file that another process
    // holds, and, with the backup flag, a folder; links are followed.
    HANDLE handle = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(::GetLastError());
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    const bool read = ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
                      ::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard);
    const DWORD code = read ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(handle);
    if (!read) return fail(code);
    error.clear();
    return FileStamp{static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                     (basic.LastWriteTime.QuadPart - filetime_of_1970) * 100};
  } catch (...) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace updater::platform
