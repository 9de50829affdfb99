#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/console_text.hpp"
#include "platform/utf8.hpp"

namespace updater::cli {

namespace {

// The standard handle `which` when it is a console, otherwise null. The
// handles do not change while the program runs, so each is asked once.
HANDLE console_handle(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return nullptr;
  return handle;
}

HANDLE console_of(const std::ostream& stream) {
  static const HANDLE out = console_handle(STD_OUTPUT_HANDLE);
  static const HANDLE err = console_handle(STD_ERROR_HANDLE);
  if (&stream == &std::cout) return out;
  if (&stream == &std::cerr) return err;
  return nullptr;
}

}  // namespace

void write_text(std::ostream& stream, std::string_view text) {
  HANDLE console = console_of(stream);
  if (console == nullptr) {
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream.flush();
    return;
  }
  // Whatever the stream still holds goes first, in its order.
  stream.flush();
  const std::wstring wide = platform::utf16_from_utf8_replacing(text);
  const wchar_t* next = wide.data();
  std::size_t left = wide.size();
  while (left > 0) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
    DWORD written = 0;
    if (!::WriteConsoleW(console, next, chunk, &written, nullptr) || written == 0) return;
    next += written;
    left -= written;
  }
}

void prepare_standard_streams() {
  std::setvbuf(stdout, nullptr, _IOFBF, 4096);
  std::setvbuf(stderr, nullptr, _IOFBF, 4096);
}

}  // namespace updater::cli
