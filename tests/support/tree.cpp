#include "tests/support/tree.hpp"

#include "tests/support/files.hpp"

namespace updater::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree_contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[fs::relative(e.path(), root).generic_string()] = read_file(e.path());
  }
  return out;
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".tmp_upd_", 0) == 0) found.push_back(name);
  }
  return found;
}

}  // namespace updater::test
