#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/new_file.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {
namespace {

[[noreturn]] void throw_error(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

[[noreturn]] void throw_last_error(const std::string& what) { throw_error(::GetLastError(), what); }

}  // namespace

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

void NewFile::write_all(std::string_view data) {
  while (!data.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_, data.data(), piece, &written, nullptr)) throw_last_error(path_);
    if (written == 0) throw_error(ERROR_WRITE_FAULT, path_);
    data.remove_prefix(written);
  }
}

void NewFile::flush_to_disk() {
  if (!::FlushFileBuffers(handle_)) throw_last_error(path_);
}

void NewFile::close() {
  void* const handle = std::exchange(handle_, nullptr);
  if (!::CloseHandle(handle)) throw_last_error(path_);
}

std::optional<NewFile> create_exclusive(const std::string& path) {
  const std::wstring wide = utf16_from_utf8_or_throw(path);
  // CREATE_NEW fails on any existing entry of that name, a link or a
  // junction included, and so never opens what is there.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return std::nullopt;
    throw_error(error, path);
  }
  NewFile file;
  file.handle_ = handle;
  file.path_ = path;
  return file;
}

void rename_replacing(const std::string& from, const std::string& to) {
  const std::wstring wide_from = utf16_from_utf8_or_throw(from);
  const std::wstring wide_to = utf16_from_utf8_or_throw(to);
  if (!::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING)) throw_last_error(to);
}

void rename_replacing(const std::string& from, const std::string& to, std::error_code& error) noexcept {
  try {
    const std::optional<std::wstring> wide_from = utf16_from_utf8(from);
    const std::optional<std::wstring> wide_to = utf16_from_utf8(to);
    if (!wide_from || !wide_to) {
      error.assign(ERROR_INVALID_NAME, std::system_category());
    } else if (!::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING)) {
      error.assign(static_cast<int>(::GetLastError()), std::system_category());
    } else {
      error.clear();
    }
  } catch (...) {
    error.assign(ERROR_NOT_ENOUGH_MEMORY, std::system_category());
  }
}

void remove_file_quietly(const std::string& path) noexcept {
  try {
    ::DeleteFileW(utf16_from_utf8_or_throw(path).c_str());
  } catch (...) {
    // Nothing to remove under a name that cannot be written as UTF-16.
  }
}

}  // namespace updater::platform
