#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// shellapi.h needs the declarations of windows.h.
#include <shellapi.h>

#include <cstdint>

#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {

namespace {

// UTF-8 to UTF-16 for the wide system calls; false when the text is not
// well-formed UTF-8.
bool widen(std::string_view text, std::wstring& wide) {
  std::optional<std::wstring> converted = utf16_from_utf8(text);
  if (!converted) return false;
  wide = std::move(*converted);
  return true;
}

std::string narrow(const wchar_t* text, std::size_t length) {
  return utf8_from_utf16(std::wstring_view(text, length));
}

std::string describe_error(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = narrow(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

}  // namespace

unsigned long current_process_id() noexcept { return ::GetCurrentProcessId(); }

std::string current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return narrow(buffer.data(), length);
    // Cut short: try again with room for a long path.
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

bool running_under_wine() noexcept {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool change_working_directory(std::string_view dir) noexcept {
  try {
    std::wstring wide;
    if (!widen(dir, wide) || wide.empty()) return false;
    return ::SetCurrentDirectoryW(wide.c_str()) != 0;
  } catch (...) {
    return false;
  }
}

StartResult shell_open_default(std::string_view file) {
  std::wstring wide;
  if (!widen(file, wide)) return {false, "the file name is not valid UTF-8"};
  const HINSTANCE result = ::ShellExecuteW(nullptr, nullptr, wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // The shell's result is a number dressed as a handle; above 32 means done.
  const auto code = reinterpret_cast<std::intptr_t>(result);
  if (code > 32) return {true, {}};
  // Up to 25 the shell's numbers are the system's error codes; above, they
  // are the shell's own and would read as unrelated system errors.
  switch (code) {
    case SE_ERR_SHARE:
      return {false, "the file is in use by another program"};
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return {false, "no program is associated with this kind of file"};
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return {false, "the program associated with the file did not answer"};
    case SE_ERR_DLLNOTFOUND:
      return {false, "a library that the start needs was not found"};
    default:
      return {false, describe_error(static_cast<DWORD>(code))};
  }
}

StartResult start_detached(const std::vector<std::string>& args) {
  if (args.empty()) return {false, "no program to start"};
  std::wstring command_line;
  if (!widen(build_command_line(args), command_line)) return {false, "the command line is not valid UTF-8"};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets a copy that
  // ends in a null character.
  command_line.push_back(L'\0');
  const BOOL created =
      ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process);
  if (!created) return {false, describe_error(::GetLastError())};
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {true, {}};
}

}  // namespace updater::platform
