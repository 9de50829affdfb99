// An exclusive lock held on a file for as long as this process keeps it,
// which the system lets go of when the process ends, however it ends. It
// keeps two update runs from working on one installation folder at once,
// whether they run in one process or in two. POSIX (flock) in
// folder_lock_posix.cpp, Windows (LockFileEx) in folder_lock_win.cpp.
#pragma once

#include <optional>
#include <string>

namespace updater::platform {

class FolderLock {
 public:
  // Takes the lock on the file at `path` (UTF-8), making an empty file there
  // when there is none. Nothing when another holder has it: another process,
  // or another FolderLock of this one. A link, a folder or anything else
  // that is not a regular file at `path` is neither followed nor locked, and
  // like every other failure to open or lock the file it throws
  // std::system_error naming `path`. The file stays when the lock goes: a
  // file removed while another run waits to open it would let two runs hold
  // locks on two different files.
  static std::optional<FolderLock> try_lock(const std::string& path);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Lets go of the lock.
  ~FolderLock();

 private:
#ifdef _WIN32
  explicit FolderLock(void* handle) noexcept : handle_(handle) {}
  void* handle_ = nullptr;
#else
  explicit FolderLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
#endif
};

}  // namespace updater::platform
