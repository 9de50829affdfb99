#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/utf8.hpp"
#include "support/temp_dir.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace updater::platform {
namespace {

namespace fs = std::filesystem;

TEST(CommandLineQuoting, quotes_only_arguments_with_blanks_or_tabs) {
  struct Case {
    const char* name;
    const char* argument;
    const char* expected;
  };
  const Case cases[] = {
      {"plain word", "/c", "/c"},
      {"path without blanks", "C:\\Games\\updater.exe.update_helper.bat",
       "C:\\Games\\updater.exe.update_helper.bat"},
      {"blank", "C:\\Program Files\\x.bat", "\"C:\\Program Files\\x.bat\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"leading blank", " a", "\" a\""},
      {"empty stays empty", "", ""},
      {"line feed is no blank", "a\nb", "a\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_command_line_argument(c.argument), c.expected) << c.name;
}

TEST(CommandLineQuoting, joins_arguments_with_single_blanks) {
  EXPECT_EQ(build_command_line({"cmd.exe", "/c", "C:\\Orvanel Games\\u.exe.update_helper.bat"}),
            "cmd.exe /c \"C:\\Orvanel Games\\u.exe.update_helper.bat\"");
  EXPECT_EQ(build_command_line({"cmd.exe"}), "cmd.exe");
  EXPECT_EQ(build_command_line({}), "");
}

TEST(CurrentProcess, names_this_process) {
  EXPECT_NE(current_process_id(), 0u);
  const std::string exe = current_executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(fs::exists(path_from_utf8(exe))) << exe;
  EXPECT_NE(exe.find("process_test"), std::string::npos) << exe;
}

class WorkingDirectory : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = fs::current_path(); }
  void TearDown() override { fs::current_path(saved_); }
  fs::path saved_;
  test::TempDir dir_;
};

TEST_F(WorkingDirectory, changes_for_the_whole_process) {
  const fs::path target = dir_.file("game folder");
  fs::create_directories(target);
  ASSERT_TRUE(change_working_directory(target.string()));
  EXPECT_TRUE(fs::equivalent(fs::current_path(), target));
}

TEST_F(WorkingDirectory, refuses_a_missing_folder_and_stays_put) {
  const fs::path before = fs::current_path();
  EXPECT_FALSE(change_working_directory(dir_.file("no such folder").string()));
  EXPECT_FALSE(change_working_directory(""));
  EXPECT_EQ(fs::current_path(), before);
}

#ifndef _WIN32

// Waits for a file that a started program writes; the deadline only keeps a
// broken start from hanging the suite.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

class StartChild : public WorkingDirectory {};

TEST_F(StartChild, runs_in_the_given_folder_without_being_waited_for) {
  const fs::path game = dir_.file("My Games/Orvanel Client");
  fs::create_directories(game);
  const fs::path go = dir_.file("go");
  const fs::path marker = dir_.file("marker");
  // The script holds until the test lets it go, so the marker can only be
  // missing after the call if the call did not wait.
  write_script(game / "start game.sh", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\npwd > '" +
                                           marker.string() + ".part'\nmv '" + marker.string() + ".part' '" +
                                           marker.string() + "'\n");

  const StartResult result = start_child("./start game.sh", {}, game.string());
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_FALSE(fs::exists(marker));

  std::ofstream(go) << "";
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(read_line(marker), game.string());
  // The started program is no child of ours: nothing is left to reap.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(StartChild, passes_arguments_environment_and_inherits_the_working_directory) {
  const fs::path marker = dir_.file("marker");
  write_script(dir_.file("args.sh"), "printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$ORVANEL_PROCESS_TEST\" > '" +
                                         marker.string() + ".part'\nmv '" + marker.string() + ".part' '" +
                                         marker.string() + "'\n");
  ::setenv("ORVANEL_PROCESS_TEST", "inherited", 1);
  ASSERT_TRUE(change_working_directory(dir_.path().string()));
  const StartResult result = start_child("./args.sh", {"one two", ""}, "");
  ::unsetenv("ORVANEL_PROCESS_TEST");
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(read_line(marker), "one two||inherited");
}

TEST_F(StartChild, reports_a_program_that_cannot_be_executed) {
  fs::create_directories(dir_.file("a folder.exe"));
  std::ofstream(dir_.file("not executable.sh")) << "#!/bin/sh\n";
  fs::permissions(dir_.file("not executable.sh"), fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    std::string program;
    std::string working_dir;
  };
  const Case cases[] = {
      {"missing file", "./missing.exe", dir_.path().string()},
      {"folder", "./a folder.exe", dir_.path().string()},
      {"no execute permission", "./not executable.sh", dir_.path().string()},
      {"missing working folder", "./x", dir_.file("gone").string()},
  };
  for (const Case& c : cases) {
    const StartResult result = start_child(c.program, {}, c.working_dir);
    EXPECT_FALSE(result.started) << c.name;
    EXPECT_FALSE(result.error.empty()) << c.name;
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

class StartOnceClosed : public WorkingDirectory {};

// The new build of a self-update starts once the old updater has ended:
// here the test itself holds the pipe and lets it go.
TEST_F(StartOnceClosed, starts_the_program_in_its_folder_only_once_the_hold_is_closed) {
  const fs::path marker = dir_.file("marker");
  write_script(dir_.file("new build"), "pwd > '" + marker.string() + ".part'\nmv '" + marker.string() +
                                           ".part' '" + marker.string() + "'\n");
  int hold = -1;
  const StartResult result =
      start_once_closed(dir_.file("new build").string(), dir_.path().string(), 100, hold);
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_GE(hold, 0);
  EXPECT_NE(::fcntl(hold, F_GETFD) & FD_CLOEXEC, 0) << "no program that this one starts holds it";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker)) << "not while the hold is open";
  ::close(hold);
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(read_line(marker), dir_.path().string());
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "nothing left to reap";
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(StartOnceClosed, gives_up_when_the_hold_outlasts_its_time) {
  const fs::path marker = dir_.file("marker");
  write_script(dir_.file("new build"), "touch '" + marker.string() + "'\n");
  int hold = -1;
  ASSERT_TRUE(start_once_closed(dir_.file("new build").string(), dir_.path().string(), 1, hold).started);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::close(hold);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker));
}

#endif

#ifdef _WIN32

bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class StartDetached : public WorkingDirectory {};

TEST_F(StartDetached, command_interpreter_runs_a_script_whose_path_holds_blanks) {
  const fs::path folder = dir_.file("helper folder");
  fs::create_directories(folder);
  const fs::path go = dir_.file("go");
  const fs::path marker = dir_.file("marker.txt");
  // The script holds until the test lets it go: the marker can be missing
  // after the call only because the call did not wait.
  std::ofstream(folder / "write marker.bat", std::ios::binary)
      << "@echo off\r\n:wait\r\nif not exist \"" << go.string() << "\" goto wait\r\necho started> \""
      << marker.string() << "\"\r\n";
  const std::string script = (folder / "write marker.bat").string();

  const StartResult result = start_detached({"cmd.exe", "/c", script});
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_FALSE(fs::exists(marker));
  std::ofstream(go) << "";
  ASSERT_TRUE(wait_for_file(marker));
}

// The helper outlives the updater: a handle of the updater's that it
// inherited would keep the updater's files open behind the updater's back.
TEST_F(StartDetached, inherits_no_handle) {
  const fs::path go = dir_.file("go");
  const fs::path marker = dir_.file("marker.txt");
  const fs::path held = dir_.file("held.txt");
  std::ofstream(dir_.file("wait.bat"), std::ios::binary)
      << "@echo off\r\n:wait\r\nif not exist \"" << go.string() << "\" goto wait\r\necho done> \""
      << marker.string() << "\"\r\n";

  // A handle that may be inherited, to a file that nobody else may open.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE file = ::CreateFileW(held.wstring().c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const StartResult result = start_detached({"cmd.exe", "/c", dir_.file("wait.bat").string()});
  ::CloseHandle(file);
  ASSERT_TRUE(result.started) << result.error;

  // With the only handle closed, the file opens again while the helper runs.
  const HANDLE again = ::CreateFileW(held.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = again == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);
  EXPECT_FALSE(fs::exists(marker));
  std::ofstream(go) << "";
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(error, 0u);
}

TEST_F(StartDetached, reports_a_program_that_does_not_exist) {
  const StartResult result = start_detached({"no-such-program-here.exe", "/c"});
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.error.empty());
  EXPECT_FALSE(start_detached({}).started);
}

TEST(ShellOpenDefault, reports_a_file_that_does_not_exist) {
  test::TempDir dir;
  const StartResult result = shell_open_default(dir.file("missing.exe").string());
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.error.empty());
}

#endif

}  // namespace
}  // namespace updater::platform
