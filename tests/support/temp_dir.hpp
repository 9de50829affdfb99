// A fresh folder for one test, removed with everything in it when the
// TempDir goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace updater::test {

class TempDir {
 public:
  // Makes a new, empty folder with a random name under the system's
  // temporary folder.
  TempDir();
  // Removes the folder. Write permission is given back to everything below it
  // first, so that a test may leave read-only folders behind.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // The path of `rel` (a relative path with "/" separators) below the folder.
  std::filesystem::path file(std::string_view rel) const;
  // Writes `bytes` to `rel`, creating its parent folders; returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view bytes) const;
  // The whole content of `rel`; throws std::runtime_error when it cannot be read.
  std::string read(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace updater::test
