// One run per installation folder: the folder lock between holders in one
// process and in two, its release when a holder is killed, and the update
// run that finds the lock taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/install_record.hpp"
#include "platform/folder_lock.hpp"
#include "tests/installation_fixture.hpp"
#include "tests/support/record_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

const std::string probe = UPDATER_STATE_PROBE;

// The probe holding the lock on `lock_file`, once it says it has it.
struct LockHolder {
  LockHolder(const test::TempDir& dir, const std::string& lock_file)
      : ready((dir.path() / "holder-ready").string()), child(probe, {"lock", lock_file, ready}) {}
  bool holds() { return child.started() && test::wait_for_file(ready); }
  std::string ready;
  test::ChildProcess child;
};

TEST(FolderLock, one_holder_at_a_time_in_one_process_and_the_next_after_it_lets_go) {
  test::TempDir dir;
  const std::string path = (dir.path() / "updater.lock").string();
  {
    std::optional<platform::FolderLock> first = platform::FolderLock::try_lock(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(platform::FolderLock::try_lock(path));
    // A lock moved to another owner is still held.
    platform::FolderLock moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(platform::FolderLock::try_lock(path));
  }
  EXPECT_TRUE(platform::FolderLock::try_lock(path));
  // The file stays for the next run, empty.
  EXPECT_EQ(dir.read("updater.lock"), "");
}

TEST(FolderLock, another_process_holding_it_keeps_it_until_killed) {
  test::TempDir dir;
  const std::string path = (dir.path() / "updater.lock").string();
  LockHolder holder(dir, path);
  ASSERT_TRUE(holder.holds());
  EXPECT_FALSE(platform::FolderLock::try_lock(path));
  // Not even a second try a moment later.
  EXPECT_FALSE(platform::FolderLock::try_lock(path));

  holder.child.kill_now();
  EXPECT_TRUE(platform::FolderLock::try_lock(path));
}

TEST(FolderLock, a_holder_in_this_process_refuses_another_process) {
  test::TempDir dir;
  const std::string path = (dir.path() / "updater.lock").string();
  const std::optional<platform::FolderLock> held = platform::FolderLock::try_lock(path);
  ASSERT_TRUE(held);
  test::ChildProcess refused(probe, {"lock", path, (dir.path() / "never").string()});
  ASSERT_TRUE(refused.started());
  EXPECT_EQ(refused.wait_for_exit(30), 3);
  EXPECT_FALSE(fs::exists(dir.path() / "never"));
}

TEST(FolderLock, a_link_or_a_folder_at_the_name_is_refused_and_nothing_is_made_where_a_link_leads) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "folder.lock");
  EXPECT_THROW(platform::FolderLock::try_lock((dir.path() / "folder.lock").string()), std::system_error);
#ifndef _WIN32
  fs::create_symlink(dir.path() / "elsewhere.lock", dir.path() / "link.lock");
  EXPECT_THROW(platform::FolderLock::try_lock((dir.path() / "link.lock").string()), std::system_error);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.lock"));
#endif
}

class RunLock : public test::Installation {};

TEST_F(RunLock, a_run_while_another_holds_the_folder_ends_at_once_and_touches_nothing) {
  publish({{"a.txt", "new a"}, {"data/b.txt", "new b"}});
  install_.write("a.txt", "old a");
  write_install_record(install_record_path(), InstallRecord{{{"gone.txt", get_md5_bytes("gone")}}});
  install_.write("gone.txt", "gone");

  LockHolder holder(install_, folder_lock_path());
  ASSERT_TRUE(holder.holds());
  fs::remove(holder.ready);
  const std::vector<std::string> before = entries();

  test::RecordingWindow window(test::fixture_client);
  EXPECT_EQ(run(window), RunOutcome::Failed);
  EXPECT_EQ(window.events,
            (std::vector<std::string>{"status: Error: Another update is running in this folder",
                                      "control: EnableUpdate", "control: EnableSelector"}));
  EXPECT_EQ(request_count(), 0u);
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(install_.read("a.txt"), "old a");
  EXPECT_EQ(install_.read("gone.txt"), "gone");
  EXPECT_EQ(read_install_record(install_record_path()),
            (InstallRecord{{{"gone.txt", get_md5_bytes("gone")}}}));

  // Once the holder is gone, the same run goes through.
  holder.child.kill_now();
  EXPECT_EQ(run_expecting(RunOutcome::Success),
            (std::vector<std::string>{test::fixture_connecting, "Checking: a.txt", "Checking: data/b.txt",
                                      "Downloading (1/2): a.txt", "Downloading (2/2): data/b.txt",
                                      "Removed: gone.txt", test::fixture_up_to_date}));
}

TEST_F(RunLock, a_run_lets_go_of_the_folder_whatever_its_outcome) {
  // A failure (no manifest on the server), then a success.
  run_expecting(RunOutcome::Failed);
  EXPECT_TRUE(platform::FolderLock::try_lock(folder_lock_path()));
  publish({{"a.txt", "a"}});
  run_expecting(RunOutcome::Success);
  EXPECT_TRUE(platform::FolderLock::try_lock(folder_lock_path()));
}

TEST_F(RunLock, a_lock_file_that_cannot_be_opened_fails_the_run_naming_it) {
  fs::create_directory(install_.path() / folder_lock_filename);
  const std::vector<std::string> statuses = run_expecting(RunOutcome::Failed);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(statuses[0].starts_with("Error: " + folder_lock_path() + ": ")) << statuses[0];
  EXPECT_EQ(request_count(), 0u);
}

}  // namespace
}  // namespace updater
