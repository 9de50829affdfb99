#include "engine/atomic_write.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "engine/atomic_write_platform.hpp"
#include "platform/paths.hpp"

namespace updater {
namespace detail {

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

void atomic_write_with_names(const std::string& local_path, std::string_view data,
                             const std::function<std::string()>& next_name) {
  const std::string folder = platform::parent_path(local_path);

  std::string temp_path;
  std::optional<NewFile> file;
  for (int attempt = 0; attempt < temporary_name_attempts && !file; ++attempt) {
    temp_path = folder.empty() ? next_name() : platform::join_path(folder, next_name());
    file = create_exclusive(temp_path);
  }
  if (!file) {
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "no fresh temporary name in " + (folder.empty() ? std::string(".") : folder));
  }

  try {
    file->write_all(data);
    file->close();
    replace_file(temp_path, local_path);
  } catch (...) {
    file.reset();
    remove_file_quietly(temp_path);
    throw;
  }
}

}  // namespace detail

void _atomic_write(const std::string& local_path, std::string_view data) {
  detail::atomic_write_with_names(local_path, data,
                                  [] { return detail::temporary_name(detail::random_bytes); });
}

}  // namespace updater
