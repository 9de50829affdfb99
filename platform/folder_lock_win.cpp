#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <system_error>
#include <utility>

#include "platform/folder_lock.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {
namespace {

[[noreturn]] void throw_code(DWORD code, const std::string& path) {
  throw std::system_error(static_cast<int>(code), std::system_category(), path);
}

}  // namespace

std::optional<FolderLock> FolderLock::try_lock(const std::string& path) {
  const std::optional<std::wstring> wide =
      path.find('\0') == std::string::npos ? utf16_from_utf8(path) : std::nullopt;
  if (!wide || wide->empty()) throw_code(ERROR_INVALID_NAME, path);
  // Every kind of sharing: the lock is the byte range below, not the open.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or a junction at the name
  // itself, which the test below then refuses, rather than the place it
  // leads to. The handle is not inherited by the game that a run starts.
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // A lock file that may be read but not written still takes the lock.
    handle = ::CreateFileW(wide->c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw_code(ERROR_ACCESS_DENIED, path);
  }
  if (handle == INVALID_HANDLE_VALUE) throw_code(::GetLastError(), path);
  FolderLock lock(handle);

  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    throw_code(::GetLastError(), path);
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK ||
      (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    throw_code(ERROR_INVALID_NAME, path);
  }

  // The whole range that a file can have, whatever its length.
  OVERLAPPED at_start{};
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &at_start)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION) return std::nullopt;
    throw_code(code, path);
  }
  return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// Closing the handle lets go of its locks.
FolderLock::~FolderLock() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

}  // namespace updater::platform
