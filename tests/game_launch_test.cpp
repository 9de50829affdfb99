#include "ui/game_launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "tests/support/temp_dir.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

using Kind = LaunchOutcome::Kind;

// Waits for a file that the started game writes; the deadline only keeps a
// broken start from hanging the suite.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class GameLaunch : public ::testing::Test {
 protected:
  void TearDown() override { fs::current_path(saved_); }
  // GAME_EXE as the configuration joins it: base path and relative path.
  std::string game_exe(const std::string& relative) const {
    return platform::join_path(dir_.path().string(), platform::normalize_path(relative));
  }
  fs::path saved_ = fs::current_path();
  test::TempDir dir_;
};

TEST_F(GameLaunch, missing_executable_names_the_path_on_a_second_line) {
  const std::string exe = game_exe("system/orvanel.exe");
  const fs::path before = fs::current_path();
  const LaunchOutcome outcome = launch_game(exe);
  EXPECT_EQ(outcome.kind, Kind::Missing);
  EXPECT_EQ(outcome.message, "Game executable not found:\n" + exe);
  EXPECT_EQ(missing_game_text("C:\\Games\\system\\orvanel.exe"),
            "Game executable not found:\nC:\\Games\\system\\orvanel.exe");
  EXPECT_EQ(fs::current_path(), before);
}

#ifndef _WIN32
// On Windows the shell's default action for a folder opens it in the file
// manager, a process that would outlive the test; the existence rule is the
// same code on both systems.
TEST_F(GameLaunch, folder_named_like_the_executable_counts_as_present_and_fails_to_start) {
  const std::string exe = game_exe("system/orvanel.exe");
  fs::create_directories(fs::path(exe));
  const LaunchOutcome outcome = launch_game(exe);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_FALSE(outcome.message.empty());
  // The folder was entered before the start failed, and stays entered.
  EXPECT_TRUE(fs::equivalent(fs::current_path(), dir_.file("system")));
  // Play can be pressed again.
  EXPECT_EQ(launch_game(exe).kind, Kind::Failed);
}
#endif

#ifdef _WIN32
TEST_F(GameLaunch, shell_starts_the_game_from_its_folder_without_waiting) {
  const fs::path game_folder = dir_.file("Orvanel Games/system folder");
  fs::create_directories(game_folder);
  const std::string exe = game_exe("Orvanel Games/system folder/orvanel game.exe");
  fs::copy_file(UPDATER_LAUNCH_PROBE, fs::path(exe));

  const LaunchOutcome outcome = launch_game(exe);
  ASSERT_EQ(outcome.kind, Kind::Started) << outcome.message;
  EXPECT_EQ(outcome.message, "");
  // The probe waits for "go": its answer can be missing now only because
  // the launch did not wait for it.
  EXPECT_FALSE(fs::exists(game_folder / "probe.txt"));
  EXPECT_TRUE(fs::equivalent(fs::current_path(), game_folder));

  std::ofstream(game_folder / "go") << "";
  ASSERT_TRUE(wait_for_file(game_folder / "probe.txt"));
  std::ifstream in(game_folder / "probe.txt");
  std::string working_dir, argument_count;
  std::getline(in, working_dir);
  std::getline(in, argument_count);
  EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(working_dir), game_folder)) << working_dir;
  EXPECT_EQ(argument_count, "1");
}

TEST_F(GameLaunch, shell_refusal_is_a_failed_start) {
  // A file of a type that nothing opens: the shell has no default action.
  const std::string exe = game_exe("system/orvanel.unknown-type");
  dir_.write("system/orvanel.unknown-type", "data");
  const LaunchOutcome outcome = launch_game(exe);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.message, "no program is associated with this kind of file");
}
#else
TEST_F(GameLaunch, starts_the_game_from_its_folder_without_waiting) {
  const std::string exe = game_exe("Orvanel Games/system folder/orvanel game.exe");
  const fs::path game_folder = dir_.file("Orvanel Games/system folder");
  fs::create_directories(game_folder);
  const fs::path go = dir_.file("go");
  const fs::path marker = dir_.file("marker");
  // The game holds until the test lets it go: the marker can be missing
  // after the launch only if the launch did not wait.
  std::ofstream(exe) << "#!/bin/sh\nwhile [ ! -e '" << go.string() << "' ]; do sleep 0.02; done\n"
                     << "{ pwd; echo \"$0\"; echo \"$#\"; } > '" << marker.string() << ".part'\n"
                     << "mv '" << marker.string() << ".part' '" << marker.string() << "'\n";
  fs::permissions(fs::path(exe), fs::perms::owner_all);

  const LaunchOutcome outcome = launch_game(exe);
  ASSERT_EQ(outcome.kind, Kind::Started) << outcome.message;
  EXPECT_EQ(outcome.message, "");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::equivalent(fs::current_path(), game_folder));

  std::ofstream(go) << "";
  ASSERT_TRUE(wait_for_file(marker));
  std::ifstream in(marker);
  std::string working_dir, program, argument_count;
  std::getline(in, working_dir);
  std::getline(in, program);
  std::getline(in, argument_count);
  EXPECT_EQ(working_dir, game_folder.string());
  EXPECT_EQ(program, "./orvanel game.exe");
  EXPECT_EQ(argument_count, "0");
}

TEST_F(GameLaunch, file_that_is_no_program_fails_cleanly) {
  const std::string exe = game_exe("system/orvanel.exe");
  fs::create_directories(dir_.file("system"));
  std::ofstream(exe) << "not a program";
  const LaunchOutcome outcome = launch_game(exe);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_FALSE(outcome.message.empty());
}
#endif

}  // namespace
}  // namespace updater
