// The Windows build's removals over links that the host made: an
// installation whose record lists paths through links to files with the
// recorded content, inside the installation and outside it. Nothing that a
// link leads to is removed, and no link either.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/install_record.hpp"
#include "tests/installation_fixture.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

class HostLinkRemoval : public test::Installation {};

TEST_F(HostLinkRemoval, a_link_made_by_the_host_is_never_followed) {
  const fs::path root = fs::path(UPDATER_REMOVAL_LINK_TREE).make_preferred();
  Config c = test_config();
  StartContext start;
  start.mode = RunMode::Development;
  start.program_dir = (root / "install").string();
  start.working_dir = start.program_dir;
  derive_paths(c, start);
  test::ConfigScope tree(c);

  const std::vector<std::string> through_links = {"folder_link/inside.pak", "file_link.pak",
                                                  "inner_link/inner.pak",   "inner_file_link.pak",
                                                  "inner_link/spare.pak",   "spare_link.pak"};
  InstallRecord previous;
  for (const std::string& path : through_links) previous.files.push_back({path, get_md5_bytes("pak")});
  write_install_record(install_record_path(), previous);
  publish({{"real/inner.pak", "pak"}});

  const std::vector<std::string> statuses = run_expecting(RunOutcome::Success);
  for (const std::string& status : statuses) EXPECT_FALSE(status.starts_with("Removed: ")) << status;
  for (const char* file : {"install/real/inner.pak", "install/real/spare.pak", "outside/folder/inside.pak",
                           "outside/file.pak"}) {
    EXPECT_TRUE(fs::is_regular_file(root / fs::path(file).make_preferred())) << file;
  }
  for (const std::string& path : through_links)
    EXPECT_TRUE(fs::exists(root / "install" / fs::path(path).make_preferred())) << path;
}

}  // namespace
}  // namespace updater
