#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/helper_script.hpp"
#include "platform/process.hpp"

namespace updater::platform {

namespace {

// The first 20 bytes of an ELF file: its magic, class, byte order and, at
// 18, the machine. Empty when the file is shorter or cannot be read.
std::string elf_head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(20, '\0');
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return {};
  return head;
}

// Whether `build` is a program that runs where this process runs: an ELF
// executable or position-independent executable of the same class, byte
// order and machine. A build meant for another system would otherwise take
// this updater's place and never start again.
bool runs_here(const std::string& build) {
  const std::string mine = elf_head("/proc/self/exe");
  const std::string theirs = elf_head(build);
  if (mine.size() != 20 || theirs.size() != 20 ||
      theirs.compare(0, 4,
                     "\x7f"
                     "ELF") != 0)
    return false;
  const bool same =
      theirs[4] == mine[4] && theirs[5] == mine[5] && theirs[18] == mine[18] && theirs[19] == mine[19];
  // e_type, in the file's byte order: 2 an executable, 3 a shared object
  // (position-independent executables are these).
  const unsigned char type = static_cast<unsigned char>(theirs[5] == 1 ? theirs[16] : theirs[17]);
  const unsigned char other = static_cast<unsigned char>(theirs[5] == 1 ? theirs[17] : theirs[16]);
  return same && other == 0 && (type == 2 || type == 3);
}

}  // namespace

// A running program's file can be replaced here: the new build takes the
// executable's name at once, and a waiting process starts it once this one
// has ended, as the Windows helper does after its wait.
bool start_self_update_helper(const std::string& executable_path, const std::string& new_build_path) {
  if (!runs_here(new_build_path)) {
    throw std::runtime_error(new_build_path + " is not a program for this system");
  }
  struct stat current {};
  if (::stat(executable_path.c_str(), &current) != 0) {
    throw std::system_error(errno, std::generic_category(), executable_path);
  }
  // The executable's own mode: its execute bits above all.
  if (::chmod(new_build_path.c_str(), current.st_mode & 0777) != 0) {
    throw std::system_error(errno, std::generic_category(), new_build_path);
  }
  if (::rename(new_build_path.c_str(), executable_path.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), executable_path);
  }
  // Kept open for the rest of this process's life: its end starts the build.
  int hold = -1;
  const StartResult started = start_once_closed(executable_path, {}, helper_give_up_seconds, hold);
  if (!started.started) throw std::runtime_error("Cannot start " + executable_path + ": " + started.error);
  return true;
}

}  // namespace updater::platform
