// The plain loop that the check phase under Wine is measured against:
//
//   check_loop.exe ROOT LIST
//
// For every relative path in LIST (UTF-8, one a line, "/" between the
// components), in order: CreateFileW on ROOT\path, ReadFile until a read
// gives nothing, CloseHandle, and one line "Checking: path" written to
// standard output with one WriteFile. Nothing more per file. The list is read
// before the first line; a harness times from that line to the end.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::vector<std::string> read_list(const wchar_t* path) {
  std::vector<std::string> lines;
  HANDLE list = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (list == INVALID_HANDLE_VALUE) return lines;
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(list, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  ::CloseHandle(list);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: check_loop.exe ROOT LIST\n", stderr);
    return 64;
  }
  const std::wstring root = argv[1];
  const std::vector<std::string> paths = read_list(argv[2]);
  if (paths.empty()) {
    std::fputs("check_loop: the list is empty or cannot be read\n", stderr);
    return 1;
  }
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::vector<char> buffer(65536);
  unsigned long long bytes = 0;
  std::size_t unread = 0;
  std::string line;
  for (const std::string& rel : paths) {
    std::wstring path = root + L'\\' + widen(rel);
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      ++unread;
    } else {
      DWORD got = 0;
      while (::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
        bytes += got;
      }
      ::CloseHandle(file);
    }
    line.assign("Checking: ");
    line += rel;
    line += '\n';
    DWORD written = 0;
    ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  std::fprintf(stderr, "check_loop: %zu files, %llu bytes, %zu not opened\n", paths.size(), bytes, unread);
  return unread == 0 ? 0 : 1;
}
