// Drives the updater's window from outside, as a player would, for the
// end-to-end test of the shipped updater.exe under Wine: it finds the
// window by its "Check for Updates" control, reads what it shows and
// presses the button. Prints UTF-8 lines.
//
//   win32_window_driver show TIMEOUT_MS    title, window class, selector entries, selection, status
//   win32_window_driver press TIMEOUT_MS   presses "Check for Updates" and follows the
//                                          run to its end: every status seen, the programs
//                                          the updater started, "closed" when it closed
//
// Exit status: 0 done, 1 no window (or the run did not end in time), 64 usage.
#include <windows.h>
// After windows.h, which it builds on.
#include <tlhelp32.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int id_selector = 103;
constexpr int id_status = 104;
constexpr int id_check = 106;

void print(const std::string& key, const std::wstring& value) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), text.data(), size, nullptr,
                      nullptr);
  std::printf("%s: %s\n", key.c_str(), text.c_str());
  std::fflush(stdout);
}

std::wstring text_of(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                      2000, &copied);
  text.resize(copied);
  return text;
}

BOOL CALLBACK find_updater(HWND window, LPARAM found) {
  if (IsWindowVisible(window) && GetDlgItem(window, id_check) != nullptr) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

HWND wait_for_window(DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  do {
    HWND found = nullptr;
    EnumWindows(&find_updater, reinterpret_cast<LPARAM>(&found));
    if (found != nullptr) return found;
    Sleep(20);
  } while (GetTickCount64() < end);
  return nullptr;
}

std::set<std::wstring> children_of(DWORD parent) {
  std::set<std::wstring> names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent) names.insert(entry.szExeFile);
  }
  CloseHandle(snapshot);
  return names;
}

int show(HWND window) {
  print("title", text_of(window));
  wchar_t class_name[256] = {};
  GetClassNameW(window, class_name, 256);
  print("class", class_name);
  HWND selector = GetDlgItem(window, id_selector);
  const LRESULT count = SendMessageW(selector, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    std::wstring entry(static_cast<std::size_t>(SendMessageW(selector, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
    const LRESULT length = SendMessageW(selector, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry.data()));
    entry.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    print("entry", entry);
  }
  print("selected", text_of(selector));
  print("status", text_of(GetDlgItem(window, id_status)));
  return 0;
}

int press(HWND window, DWORD timeout_ms) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  HWND check = GetDlgItem(window, id_check);
  HWND status = GetDlgItem(window, id_status);
  std::wstring last = text_of(status);
  SendMessageW(check, BM_CLICK, 0, 0);
  std::set<std::wstring> started;
  bool disabled_seen = false;
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (GetTickCount64() < end) {
    for (const std::wstring& name : children_of(process)) {
      if (started.insert(name).second) print("started", name);
    }
    if (!IsWindow(window)) {
      print("closed", L"");
      return 0;
    }
    const std::wstring now = text_of(status);
    if (now != last) {
      print("status", now);
      last = now;
    }
    if (!IsWindowEnabled(check)) {
      disabled_seen = true;
    } else if (disabled_seen) {
      return 0;  // the run has ended and enabled the button again
    }
    Sleep(10);
  }
  print("timeout", last);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: win32_window_driver show|press TIMEOUT_MS\n");
    return 64;
  }
  const std::wstring command = argv[1];
  const DWORD timeout_ms = static_cast<DWORD>(_wtol(argv[2]));
  HWND window = wait_for_window(timeout_ms);
  if (window == nullptr) {
    std::fprintf(stderr, "win32_window_driver: no updater window\n");
    return 1;
  }
  if (command == L"show") return show(window);
  if (command == L"press") return press(window, timeout_ms);
  std::fprintf(stderr, "win32_window_driver: unknown command\n");
  return 64;
}
