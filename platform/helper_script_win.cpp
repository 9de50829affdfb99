#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/helper_script.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {

namespace {

// The machine of a program file: the "MZ" header's offset of the "PE\0\0"
// signature at 0x3C, and the COFF header after it, whose first two bytes
// name the machine and whose characteristics (at 18) tell an executable
// image from a library. Nothing when the file is no executable image or
// cannot be read.
std::optional<std::uint16_t> executable_machine(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char dos[64] = {};
  if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
    return std::nullopt;
  const std::uint32_t at =
      static_cast<std::uint32_t>(dos[0x3C]) | static_cast<std::uint32_t>(dos[0x3D]) << 8 |
      static_cast<std::uint32_t>(dos[0x3E]) << 16 | static_cast<std::uint32_t>(dos[0x3F]) << 24;
  unsigned char pe[24] = {};
  if (!in.seekg(at) || !in.read(reinterpret_cast<char*>(pe), sizeof pe)) return std::nullopt;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return std::nullopt;
  const std::uint16_t characteristics = static_cast<std::uint16_t>(pe[22] | pe[23] << 8);
  if ((characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0 || (characteristics & IMAGE_FILE_DLL) != 0)
    return std::nullopt;
  return static_cast<std::uint16_t>(pe[4] | pe[5] << 8);
}

// Whether `build` is a program for the machine that this process runs on.
// The helper would otherwise move any build that the updater manifest names
// over the executable, such as the Linux build announced in a client folder
// that both kinds of player share, and the updater would never start again.
bool runs_here(const std::string& build) {
  std::wstring own(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
    if (length == 0) return false;
    if (length < own.size()) {
      own.resize(length);
      break;
    }
    own.resize(own.size() * 2);
  }
  const std::optional<std::uint16_t> mine = executable_machine(std::filesystem::path(own));
  const std::optional<std::uint16_t> theirs = executable_machine(path_from_utf8(build));
  return mine && theirs && *mine == *theirs;
}

}  // namespace

bool start_self_update_helper(const std::string& executable_path, const std::string& new_build_path) {
  if (!runs_here(new_build_path)) {
    throw std::runtime_error(new_build_path + " is not a program for this system");
  }
  const std::string script = helper_script_path(executable_path);
  write_ascii_file(script, running_under_wine()
                               ? wine_helper_script_text(executable_path, new_build_path)
                               : helper_script_text(executable_path, new_build_path, current_process_id()));
  // Created with CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, inheriting no
  // handles and without waiting for it.
  const StartResult started = start_detached_command_line(helper_command_line(script));
  if (!started.started) throw std::runtime_error("Cannot start cmd.exe for " + script + ": " + started.error);
  return true;
}

}  // namespace updater::platform
