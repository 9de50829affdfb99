#include "cli/arguments.hpp"
#include "platform/utf8.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace updater::cli {

namespace {

std::string to_utf8(const wchar_t* text) { return platform::utf8_from_utf16(text); }

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) {
    // Without the wide command line the ANSI arguments are still usable for
    // every path that the code page can spell.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
  }
  for (int i = 1; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace updater::cli
