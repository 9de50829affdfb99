// The atomic install: a fresh temporary file beside the target, written
// whole, then renamed over the target in one step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace updater {

namespace platform {
class NewFile;
}

// The atomic install of a content that is written piece by piece, as it
// arrives: the pieces go to a fresh temporary file beside `local_path`, and
// commit() renames it over `local_path` in one step, as _atomic_write does.
// Dropped before commit() (a failure, an exception, a content refused), it
// removes its temporary file: the file at `local_path` is then unchanged.
// The folder must exist. Failures of the file system pass on as
// std::system_error.
class AtomicInstall {
 public:
  // Creates the temporary file.
  explicit AtomicInstall(const std::string& local_path);
  // The same with the source of temporary names as a parameter, so that
  // tests can make a name collide.
  AtomicInstall(const std::string& local_path, const std::function<std::string()>& next_name);
  ~AtomicInstall();
  AtomicInstall(const AtomicInstall&) = delete;
  AtomicInstall& operator=(const AtomicInstall&) = delete;

  void write(std::string_view piece);
  // Closes the temporary file and renames it over `local_path`.
  void commit();

 private:
  std::string local_path_;
  std::string temp_path_;
  std::unique_ptr<platform::NewFile> file_;  // until commit() or removal
};

// Writes `data` as the whole new content of `local_path`. The folder must
// exist. On failure the temporary file is removed and the file system's
// failure passes on (std::system_error); the file at `local_path` is then
// unchanged.
void _atomic_write(const std::string& local_path, std::string_view data);

// Writes `data` as a file that this call makes at `path`, for data that must
// never land in a file made by anyone else, nor replace one: any entry of
// that name, a link included, is left as it is and refused with
// std::errc::file_exists. On POSIX the file is readable by its owner alone
// (mode 0600, narrowed by the file-creation mask); on Windows it takes the
// access rules of its folder. The data is on the disk when the call returns.
// On any other failure the file is removed and the file system's failure
// passes on (std::system_error).
void write_new_file(const std::string& path, std::string_view data);

}  // namespace updater
