// What a test finds in a folder once the code under test has run.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace updater::test {

// Every regular file below `root` with its contents, by relative path written
// with "/".
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root);

// The names of the temporary files of an install (".tmp_upd_...") that lie
// in `folder`.
std::vector<std::string> leftovers(const std::filesystem::path& folder);

}  // namespace updater::test
