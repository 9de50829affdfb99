#include <windows.h>

#include <string_view>

#include "platform/system_error.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {

std::string system_error_text(SystemErrorCode code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = utf8_from_utf16(std::wstring_view(buffer, length));
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return text.empty() ? "system error " + std::to_string(code) : text;
}

}  // namespace updater::platform
