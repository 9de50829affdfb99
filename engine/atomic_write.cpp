#include "engine/atomic_write.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "engine/atomic_write_detail.hpp"
#include "platform/new_file.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "trust/confinement.hpp"

namespace updater {
namespace detail {
namespace {

// No file can have a zero byte in its name; the system would cut the name
// short there and write another file. The path is written quoted, since a
// message ends at its first zero byte.
void refuse_zero_byte(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), quoted_form(path));
  }
}

#ifndef _WIN32
// Whether `target` names the game's executable: the same folder, seen by its
// identity rather than its spelling, and the same name. The file itself
// need not exist yet.
bool is_game_executable(const std::string& target) {
  const std::string& game_exe = config().GAME_EXE;
  if (game_exe.empty() || platform::file_name(game_exe) != platform::file_name(target)) return false;
  return platform::same_folder(platform::parent_path(game_exe), platform::parent_path(target));
}
#endif

}  // namespace

void replace_file(const std::string& from, const std::string& to) {
#ifndef _WIN32
  // By name: the temporary file was made by this process, exclusively, and
  // a descriptor could not be had for a mask that leaves its owner no read.
  platform::set_file_mode(from, installed_mode(platform::file_creation_mask(),
                                               platform::regular_file_mode(to), is_game_executable(to)));
#endif
  platform::rename_replacing(from, to);
}

std::string temporary_name(const std::function<void(unsigned char*, std::size_t)>& random) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  static constexpr unsigned alphabet_size = sizeof(alphabet) - 1;
  // Bytes at or above the largest multiple of 37 are dropped, so that every
  // character is equally likely.
  static constexpr unsigned accepted_below = 256 / alphabet_size * alphabet_size;
  constexpr std::size_t length = 8;

  std::string name = ".tmp_upd_";
  unsigned char pool[16];
  while (name.size() < 9 + length) {
    random(pool, sizeof pool);
    for (unsigned char byte : pool) {
      if (byte >= accepted_below) continue;
      name.push_back(alphabet[byte % alphabet_size]);
      if (name.size() == 9 + length) break;
    }
  }
  return name;
}

unsigned installed_mode(unsigned mask, std::optional<unsigned> replaced_mode, bool game_executable) {
  unsigned mode = 0666 & ~mask;
  if (replaced_mode) mode |= *replaced_mode & 0111;
  // Execute wherever read is allowed: the owner, the group and others who
  // may read the game may start it.
  if (game_executable) mode |= (mode & 0444) >> 2;
  return mode;
}

std::string temporary_path_posix(std::string_view local_path, std::string_view name) {
  const std::size_t slash = local_path.find_last_of('/');
  std::string path(slash == std::string_view::npos ? std::string_view() : local_path.substr(0, slash + 1));
  path += name;
  return path;
}

std::string temporary_path_windows(std::string_view local_path, std::string_view name) {
  std::size_t end = local_path.find_last_of("\\/");
  const bool drive =
      local_path.size() >= 2 && local_path[1] == ':' &&
      ((local_path[0] >= 'a' && local_path[0] <= 'z') || (local_path[0] >= 'A' && local_path[0] <= 'Z'));
  if (end == std::string_view::npos && drive) end = 1;
  std::string path(end == std::string_view::npos ? std::string_view() : local_path.substr(0, end + 1));
  path += name;
  return path;
}

void atomic_write_with_names(const std::string& local_path, std::string_view data,
                             const std::function<std::string()>& next_name) {
  AtomicInstall install(local_path, next_name);
  install.write(data);
  install.commit();
}

}  // namespace detail

AtomicInstall::AtomicInstall(const std::string& local_path)
    : AtomicInstall(local_path, [] { return detail::temporary_name(platform::random_bytes); }) {}

AtomicInstall::AtomicInstall(const std::string& local_path, const std::function<std::string()>& next_name)
    : local_path_(local_path) {
  detail::refuse_zero_byte(local_path);
  std::optional<platform::NewFile> file;
  for (int attempt = 0; attempt < detail::temporary_name_attempts && !file; ++attempt) {
    // Beside the target as its path writes it: the folder part joined anew
    // would lose the separator after a bare drive, and name a file in that
    // drive's current folder instead of its root.
#ifdef _WIN32
    temp_path_ = detail::temporary_path_windows(local_path, next_name());
#else
    temp_path_ = detail::temporary_path_posix(local_path, next_name());
#endif
    file = platform::create_exclusive(temp_path_);
  }
  if (!file) {
    const std::string folder = platform::parent_path(local_path);
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "no fresh temporary name in " + (folder.empty() ? std::string(".") : folder));
  }
  file_ = std::make_unique<platform::NewFile>(std::move(*file));
}

AtomicInstall::~AtomicInstall() {
  if (!file_) return;
  file_.reset();
  platform::remove_file_quietly(temp_path_);
}

void AtomicInstall::write(std::string_view piece) { file_->write_all(piece); }

void AtomicInstall::commit() {
  file_->close();
  detail::replace_file(temp_path_, local_path_);
  file_.reset();
}

void write_new_file(const std::string& path, std::string_view data) {
  detail::refuse_zero_byte(path);
  std::optional<platform::NewFile> file = platform::create_exclusive(path);
  if (!file) throw std::system_error(std::make_error_code(std::errc::file_exists), path);
  try {
    file->write_all(data);
    file->flush_to_disk();
    file->close();
  } catch (...) {
    file.reset();
    platform::remove_file_quietly(path);
    throw;
  }
}

void _atomic_write(const std::string& local_path, std::string_view data) {
  AtomicInstall install(local_path);
  install.write(data);
  install.commit();
}

}  // namespace updater
