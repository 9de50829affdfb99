#include "tests/support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "tests/support/files.hpp"

namespace updater::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("updater-test-" + std::to_string(random()));
    std::error_code error;
    // create_directory is false for a folder that exists already, so two
    // tests never share one.
    if (fs::create_directory(candidate, error)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

namespace {

// Opens `folder` and every folder below it (links are not followed) to its
// owner, so that remove_all can empty them.
void restore_owner_access(const fs::path& folder) noexcept {
  std::error_code error;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (it->is_directory(entry_error) && !it->is_symlink(entry_error)) restore_owner_access(it->path());
  }
}

}  // namespace

TempDir::~TempDir() {
  restore_owner_access(path_);
  std::error_code error;
  fs::remove_all(path_, error);
}

fs::path TempDir::file(std::string_view rel) const {
  return path_ / fs::path(std::string(rel)).relative_path();
}

fs::path TempDir::write(std::string_view rel, std::string_view bytes) const {
  const fs::path target = file(rel);
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

std::string TempDir::read(std::string_view rel) const { return read_file(file(rel)); }

}  // namespace updater::test
