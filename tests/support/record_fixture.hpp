// Records for the tests of the record of installed files, and the child
// process that the lock and record tests start and kill.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/install_record.hpp"

namespace updater::test {

// A record of `files` entries "folder/file-N.pak", each with the digest of 32
// `digit`s: two records of one size differ in every digest and in nothing
// else, so a torn one is seen at once.
inline InstallRecord numbered_record(std::size_t files, char digit) {
  InstallRecord record;
  record.files.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    record.files.push_back(
        {"folder " + std::to_string(i % 17) + "/file-" + std::to_string(i) + ".pak", std::string(32, digit)});
  }
  return record;
}

// A process started from `program` with `args`, killed (SIGKILL on POSIX,
// TerminateProcess on Windows) and waited for when it is destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const noexcept;
  // Kills the process at once and waits until the system has ended it.
  void kill_now();
  // Waits for the process to end by itself, for up to `seconds`; its exit
  // status, or -1 when it did not end in time.
  int wait_for_exit(int seconds);

 private:
#ifdef _WIN32
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
  bool ended_ = false;
};

// Waits up to 30 s for the file at `path` to exist; whether it does.
bool wait_for_file(const std::string& path);

}  // namespace updater::test
