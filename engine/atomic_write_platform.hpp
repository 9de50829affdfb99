// The platform half of the atomic install: random bytes, exclusive creation,
// writing and flushing, the replacing rename and removal. POSIX in atomic_write_posix.cpp,
// Windows in atomic_write_win.cpp. Every failure is a std::system_error with
// the platform's own error code and description.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace updater::detail {

// Fills `out` from the system's cryptographically sound random source.
void random_bytes(unsigned char* out, std::size_t size);

// A file opened for writing by create_exclusive; closed by close() or, when
// dropped unclosed, by the destructor (which ignores failures).
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of `data`, or throws.
  void write_all(std::string_view data);
  // Waits until what was written is on the disk, or throws.
  void flush_to_disk();
  // Closes the file and reports a failure of the close itself.
  void close();

 private:
  friend std::optional<NewFile> create_exclusive(const std::string& path);
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string path_;  // named in the failures
};

// Creates `path` only when nothing of that name exists, a link included;
// an existing entry is never opened or followed. Nothing when the name is
// taken; any other failure throws. On POSIX the mode is 0600 (less the
// file-creation mask).
std::optional<NewFile> create_exclusive(const std::string& path);

// Renames `from` to `to` in one step, replacing a file at `to`. On POSIX
// `from` first takes the mode of an installed file (installed_mode): the
// temporary file's owner-only mode is right while it is being written, not
// for the file in its place.
void replace_file(const std::string& from, const std::string& to);

// The mode of an installed file on POSIX: what a new file gets under the
// file-creation mask `mask` (0666 less the mask), with the execute bits of
// the file that it replaces (`replaced_mode`, nothing when there was none),
// and, for the game's executable, execute bits wherever it can be read.
unsigned installed_mode(unsigned mask, std::optional<unsigned> replaced_mode, bool game_executable);

// Removes the file at `path`; a failure is ignored.
void remove_file_quietly(const std::string& path) noexcept;

// The fresh-name rule: ".tmp_upd_" followed by 8 characters drawn evenly from
// [a-z0-9_], taken from `random`.
std::string temporary_name(const std::function<void(unsigned char*, std::size_t)>& random);

// The temporary file named `name` for an install at `local_path`: in the
// same folder, written as `local_path` writes that folder. A path without a
// folder part gives the bare name (on Windows "C:x" gives "C:" and the name,
// in the current folder of that drive).
std::string temporary_path_posix(std::string_view local_path, std::string_view name);
std::string temporary_path_windows(std::string_view local_path, std::string_view name);

// How many fresh names an install tries before it gives up.
inline constexpr int temporary_name_attempts = 16;

// The install with the source of temporary names as a parameter, so that
// tests can make a name collide.
void atomic_write_with_names(const std::string& local_path, std::string_view data,
                             const std::function<std::string()>& next_name);

}  // namespace updater::detail
