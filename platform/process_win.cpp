#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// shellapi.h needs the declarations of windows.h.
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/process.hpp"
#include "platform/system_error.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {

void end_process_now(int status) noexcept {
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

unsigned long current_process_id() noexcept { return ::GetCurrentProcessId(); }

std::string current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return utf8_from_utf16(std::wstring_view(buffer.data(), length));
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
    const std::optional<std::wstring> wide = utf16_from_utf8(dir);
    if (!wide || wide->empty()) return false;
    return ::SetCurrentDirectoryW(wide->c_str()) != 0;
  } catch (...) {
    return false;
  }
}

StartResult shell_open_default(std::string_view file) {
  const std::optional<std::wstring> wide = utf16_from_utf8(file);
  if (!wide) return {false, "the file name is not valid UTF-8"};
  const HINSTANCE result = ::ShellExecuteW(nullptr, nullptr, wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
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
      return {false, system_error_text(static_cast<DWORD>(code))};
  }
}

StartResult start_detached(const std::vector<std::string>& args) {
  if (args.empty()) return {false, "no program to start"};
  return start_detached_command_line(build_command_line(args));
}

StartResult start_detached_command_line(const std::string& line) {
  std::optional<std::wstring> command_line = utf16_from_utf8(line);
  if (!command_line) return {false, "the command line is not valid UTF-8"};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets a copy that
  // ends in a null character.
  command_line->push_back(L'\0');
  // A console of its own that has no window, rather than DETACHED_PROCESS's
  // none at all: without a console to hand down, every console program that
  // the helper's script runs (its waits and its checks) would open a console
  // window of its own in front of the player.
  const BOOL created =
      ::CreateProcessW(nullptr, command_line->data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process);
  if (!created) return {false, system_error_text(::GetLastError())};
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {true, {}};
}

void lower_thread_priority() noexcept {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace updater::platform
