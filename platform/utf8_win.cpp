#include <windows.h>

#include <string>
#include <system_error>

#include "platform/utf8.hpp"

namespace updater::platform {
namespace {

std::optional<std::wstring> utf16_with(std::string_view text, DWORD flags) {
  if (text.empty()) return std::wstring();
  const int length = static_cast<int>(text.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, flags, text.data(), length, wide.data(), size) != size)
    return std::nullopt;
  return wide;
}

}  // namespace

std::optional<std::wstring> utf16_from_utf8(std::string_view text) {
  return utf16_with(text, MB_ERR_INVALID_CHARS);
}

std::wstring utf16_from_utf8_or_throw(std::string_view text) {
  std::optional<std::wstring> wide = utf16_from_utf8(text);
  if (!wide) {
    throw std::system_error(static_cast<int>(ERROR_NO_UNICODE_TRANSLATION), std::system_category(),
                            std::string(text));
  }
  return std::move(*wide);
}

std::wstring utf16_from_utf8_replacing(std::string_view text) {
  return utf16_with(text, 0).value_or(std::wstring());
}

std::string utf8_from_utf16(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace updater::platform
