#include "engine/atomic_write.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "engine/atomic_write_detail.hpp"
#include "platform/random.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throws.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/wine.hpp"
#include "trust/confinement.hpp"
#ifndef _WIN32
#include "tests/support/unprivileged.hpp"
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;

bool valid_temporary_name(const std::string& name) {
  if (name.size() != 17 || name.rfind(".tmp_upd_", 0) != 0) return false;
  for (const char c : name.substr(9)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

using test::leftovers;

#ifdef _WIN32
// Windows keeps no mode bits; the file attributes stand in for them.
unsigned mode_of(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? 0 : static_cast<unsigned>(attributes);
}
#else
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

#ifndef _WIN32
// The description that the system gives for `error`.
std::string described(std::errc error) { return std::make_error_code(error).message(); }
#endif

TEST(TemporaryName, maps_random_bytes_evenly_onto_the_alphabet) {
  // 222 is the largest multiple of 37 below 256: bytes from there on would
  // favour the first characters and are drawn again.
  std::vector<unsigned char> stream = {0, 1, 25, 26, 35, 36, 255, 222, 37, 221};
  std::size_t next = 0;
  const std::string name = detail::temporary_name([&](unsigned char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = next < stream.size() ? stream[next++] : 0;
  });
  EXPECT_EQ(name, ".tmp_upd_abz09_a_");
}

TEST(TemporaryName, drawn_from_the_system_source_are_well_formed_and_distinct) {
  std::set<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = detail::temporary_name(platform::random_bytes);
    EXPECT_TRUE(valid_temporary_name(name)) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2000u);
}

#ifndef _WIN32
// Runs `check` while no file may grow beyond `bytes`: a write past that fails
// with EFBIG, as on a full disk. What `check` found is judged after the limit
// is lifted, so that the test's own output is never cut short.
template <class Check>
::testing::AssertionResult under_a_file_size_limit(rlim_t bytes, Check&& check) {
  struct rlimit previous {};
  if (::getrlimit(RLIMIT_FSIZE, &previous) != 0) return ::testing::AssertionFailure() << "no file-size limit";
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  small.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
    ::signal(SIGXFSZ, old_handler);
    return ::testing::AssertionFailure() << "the file-size limit cannot be set";
  }
  ::testing::AssertionResult result = check();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, old_handler);
  return result;
}
#endif

class AtomicWrite : public testing::Test {
 protected:
  test::TempDir dir;
  std::string path(const char* rel) const { return dir.file(rel).string(); }
};

TEST_F(AtomicWrite, creates_a_new_file_with_the_data) {
  const std::string data("bytes\0with a zero", 17);
  _atomic_write(path("new.bin"), data);
  EXPECT_EQ(dir.read("new.bin"), data);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

#ifndef _WIN32
TEST_F(AtomicWrite, replaces_an_existing_file) {
  dir.write("game.dat", "old content that is longer than the new one");
  _atomic_write(path("game.dat"), "new");
  EXPECT_EQ(dir.read("game.dat"), "new");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

#endif

TEST_F(AtomicWrite, writes_empty_data_as_an_empty_file) {
  dir.write("was_full", "content");
  _atomic_write(path("was_full"), "");
  EXPECT_EQ(dir.read("was_full"), "");
}

#ifndef _WIN32

// The installed file's mode, from the file-creation mask, the file that it
// replaces and whether it is the game's executable.
struct ModeCase {
  const char* name;
  mode_t mask;
  std::optional<unsigned> replaced;  // the mode of the file there before; nothing: no file
  bool game_executable;
  unsigned expected;
};

class InstalledMode : public AtomicWrite, public ::testing::WithParamInterface<ModeCase> {
 protected:
  // The game's executable is system/game at the root of the folder.
  Config with_game_exe() const {
    Config c = builtin_config();
    c.GAME_EXE = dir.file("system/game").string();
    return c;
  }
};

TEST_P(InstalledMode, follows_the_mask_the_replaced_file_and_the_game_executable) {
  const ModeCase& c = GetParam();
  test::ConfigScope scope(with_game_exe());
  fs::create_directory(dir.file("system"));
  const char* target = c.game_executable ? "system/game" : "system/game.dat";
  if (c.replaced) {
    dir.write(target, "old");
    ::chmod(dir.file(target).c_str(), *c.replaced);
  }
  const mode_t previous = ::umask(c.mask);
  _atomic_write(path(target), "new");
  ::umask(previous);
  EXPECT_EQ(dir.read(target), "new");
  EXPECT_EQ(mode_of(dir.file(target)), c.expected) << std::oct << mode_of(dir.file(target));
  EXPECT_TRUE(leftovers(dir.file("system")).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledMode,
    ::testing::Values(ModeCase{"new_file_usual_mask", 022, std::nullopt, false, 0644},
                      ModeCase{"new_file_no_mask", 0, std::nullopt, false, 0666},
                      ModeCase{"new_file_group_mask", 002, std::nullopt, false, 0664},
                      ModeCase{"new_file_private_mask", 077, std::nullopt, false, 0600},
                      ModeCase{"new_file_read_only_mask", 0277, std::nullopt, false, 0400},
                      ModeCase{"replaces_a_private_file", 022, 0600, false, 0644},
                      ModeCase{"keeps_every_execute_bit", 022, 0755, false, 0755},
                      ModeCase{"keeps_the_owners_execute_bit", 022, 0700, false, 0744},
                      ModeCase{"keeps_execute_bits_the_mask_would_clear", 077, 0711, false, 0711},
                      ModeCase{"takes_nothing_else_of_the_old_mode", 022, 04777, false, 0755},
                      ModeCase{"new_game_executable", 022, std::nullopt, true, 0755},
                      ModeCase{"new_game_executable_private_mask", 077, std::nullopt, true, 0700},
                      ModeCase{"game_executable_replacing_one_without_execute", 022, 0644, true, 0755},
                      ModeCase{"game_executable_replacing_one_with_execute", 027, 0750, true, 0750}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtomicWrite, game_executable_is_found_however_its_folder_is_written) {
  fs::create_directory(dir.file("system"));
  fs::create_directory_symlink("system", dir.file("linked"));
  Config c = builtin_config();
  c.GAME_EXE = (dir.path() / "linked" / "." / "game").string();
  test::ConfigScope scope(c);
  const mode_t previous = ::umask(022);
  _atomic_write(path("system/game"), "new");
  _atomic_write(path("system/other"), "new");
  // The same name in another folder is another file.
  fs::create_directory(dir.file("elsewhere"));
  _atomic_write(path("elsewhere/game"), "new");
  ::umask(previous);
  EXPECT_EQ(mode_of(dir.file("system/game")), 0755u);
  EXPECT_EQ(mode_of(dir.file("system/other")), 0644u);
  EXPECT_EQ(mode_of(dir.file("elsewhere/game")), 0644u);
}

TEST_F(AtomicWrite, link_that_is_replaced_lends_no_execute_bits) {
  dir.write("tool", "#!/bin/sh\n");
  fs::permissions(dir.file("tool"), fs::perms(0755));
  fs::create_symlink("tool", dir.file("link"));
  const mode_t previous = ::umask(022);
  _atomic_write(path("link"), "new");
  ::umask(previous);
  EXPECT_EQ(mode_of(dir.file("link")), 0644u);
  EXPECT_EQ(mode_of(dir.file("tool")), 0755u);
}

TEST_F(AtomicWrite, replaces_a_link_itself_not_its_target) {
  dir.write("outside", "untouched");
  fs::create_symlink("outside", dir.file("link"));
  _atomic_write(path("link"), "new");
  EXPECT_FALSE(fs::is_symlink(dir.file("link")));
  EXPECT_EQ(dir.read("link"), "new");
  EXPECT_EQ(dir.read("outside"), "untouched");
}

#endif

TEST_F(AtomicWrite, with_no_folder_part_writes_in_the_current_folder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  _atomic_write("plain_name.txt", "here");
  fs::current_path(previous);
  EXPECT_EQ(dir.read("plain_name.txt"), "here");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

#ifdef _WIN32
// The description is the system's own: a prefix of the path is all that the
// updater adds.
void expect_refused_and_left_alone(const test::TempDir& dir, const std::string& target, const char* rel,
                                   const std::string& old_content) {
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] { _atomic_write(target, "new"); }, target + ": ",
      [&](const std::system_error& e) { EXPECT_EQ(e.code().category(), std::system_category()) << rel; }))
      << rel;
  EXPECT_EQ(dir.read(rel), old_content);
  EXPECT_TRUE(leftovers(dir.path()).empty()) << rel;
}

TEST_F(AtomicWrite, onto_a_folder_fails_with_the_platform_description_and_leaves_nothing) {
  fs::create_directory(dir.file("folder"));
  dir.write("folder/inside", "kept");
  expect_refused_and_left_alone(dir, path("folder"), "folder/inside", "kept");
}

TEST_F(AtomicWrite, onto_a_file_held_open_without_delete_sharing_fails_and_keeps_the_old_file) {
  dir.write("game.exe", "running game");
  // Read and write sharing but no delete sharing: how a running program's
  // image is held.
  const HANDLE held =
      ::CreateFileW(dir.file("game.exe").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  expect_refused_and_left_alone(dir, path("game.exe"), "game.exe", "running game");
  ::CloseHandle(held);
  // Once it is let go, the same install goes through.
  _atomic_write(path("game.exe"), "new build");
  EXPECT_EQ(dir.read("game.exe"), "new build");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Wine's rename replaces a read-only file; Windows refuses it.
TEST_F(AtomicWrite, onto_a_read_only_file_fails_and_keeps_it) {
  if (test::running_under_wine()) GTEST_SKIP() << "only a real Windows refuses to replace a read-only file";
  dir.write("readonly.dat", "old");
  const std::wstring wide = dir.file("readonly.dat").wstring();
  ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  expect_refused_and_left_alone(dir, path("readonly.dat"), "readonly.dat", "old");
  ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(AtomicWrite, into_a_missing_folder_fails_and_creates_nothing) {
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] { _atomic_write(path("no_such_folder/file"), "data"); }, path("no_such_folder/.tmp_upd_")));
  EXPECT_FALSE(fs::exists(dir.file("no_such_folder")));
}
#else
TEST_F(AtomicWrite, onto_a_folder_fails_with_the_platform_description_and_leaves_nothing) {
  fs::create_directory(dir.file("folder"));
  dir.write("folder/inside", "kept");
  EXPECT_TRUE(test::throws<std::system_error>(
      [&] { _atomic_write(path("folder"), "data"); },
      path("folder") + ": " + described(std::errc::is_a_directory),
      [](const std::system_error& e) { EXPECT_EQ(e.code(), std::errc::is_a_directory); }));
  EXPECT_EQ(dir.read("folder/inside"), "kept");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(AtomicWrite, into_a_missing_folder_fails_and_creates_nothing) {
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] { _atomic_write(path("no_such_folder/file"), "data"); }, path("no_such_folder/.tmp_upd_"),
      [](const std::system_error& e) { EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory); }));
  EXPECT_FALSE(fs::exists(dir.file("no_such_folder")));
}

TEST_F(AtomicWrite, into_a_read_only_folder_fails_with_the_platform_description) {
  fs::create_directory(dir.file("ro"));
  dir.write("ro/game.dat", "old");
  fs::permissions(dir.file("ro"), fs::perms(0555));
  fs::permissions(dir.file("ro/game.dat"), fs::perms(0666));
  const std::string target = path("ro/game.dat");
  // The child's verdict comes back as text: its own failures would be lost.
  const std::string outcome = test::in_unprivileged_child([&] {
    std::string seen;
    const auto refused = test::throws_starting<std::system_error>(
        [&] { _atomic_write(target, "new"); }, path("ro/.tmp_upd_"),
        [&](const std::system_error& e) { seen = std::to_string(e.code().value()) + " " + e.what(); });
    return refused ? seen : std::string(refused.message());
  });
  EXPECT_EQ(outcome.substr(0, outcome.find(' ')), std::to_string(EACCES)) << outcome;
  EXPECT_TRUE(outcome.ends_with(": " + described(std::errc::permission_denied))) << outcome;
  EXPECT_EQ(dir.read("ro/game.dat"), "old");
  EXPECT_TRUE(leftovers(dir.file("ro")).empty());
}

TEST_F(AtomicWrite, a_failed_write_removes_the_temporary_file_and_keeps_the_old_content) {
  dir.write("big.dat", "old");
  std::error_code failure;
  EXPECT_TRUE(under_a_file_size_limit(1000, [&] {
    return test::throws_starting<std::system_error>(
        [&] { _atomic_write(path("big.dat"), std::string(5000, 'b')); }, path(".tmp_upd_"),
        [&](const std::system_error& e) { failure = e.code(); });
  }));
  EXPECT_EQ(failure, std::errc::file_too_large);
  EXPECT_EQ(dir.read("big.dat"), "old");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}
#endif

TEST_F(AtomicWrite, a_path_holding_a_zero_byte_fails_and_writes_no_other_file) {
  // The system would cut such a name short at the zero byte and install
  // under the name before it.
  for (const bool before_exists : {false, true}) {
    if (before_exists) dir.write("a", "old");
    const std::string local_path = path("a") + std::string(1, '\0') + "b";
    // The path is quoted in the message, which would otherwise end at its
    // zero byte before the reason.
    EXPECT_TRUE(test::throws<std::system_error>(
        [&] { _atomic_write(local_path, "new"); },
        quoted_form(local_path) + ": " + std::make_error_code(std::errc::invalid_argument).message(),
        [](const std::system_error& e) { EXPECT_EQ(e.code(), std::errc::invalid_argument); }));
    EXPECT_EQ(fs::exists(dir.file("a")), before_exists);
    if (before_exists) {
      EXPECT_EQ(dir.read("a"), "old");
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

struct BesideCase {
  const char* name;
  const char* local_path;
  const char* temporary_path;
};

TEST(TemporaryPath, lies_in_the_folder_of_the_target_as_the_target_writes_it) {
  const BesideCase posix[] = {
      {"folder", "/games/orvanel/a.dat", "/games/orvanel/.tmp_upd_abcdefgh"},
      {"root", "/a.dat", "/.tmp_upd_abcdefgh"},
      {"relative folder", "data/a.dat", "data/.tmp_upd_abcdefgh"},
      {"no folder part", "a.dat", ".tmp_upd_abcdefgh"},
      {"backslash is no separator", "C:\\a.dat", ".tmp_upd_abcdefgh"},
  };
  for (const BesideCase& c : posix) {
    EXPECT_EQ(detail::temporary_path_posix(c.local_path, ".tmp_upd_abcdefgh"), c.temporary_path) << c.name;
  }
  const BesideCase windows[] = {
      {"folder", "C:\\Games\\Orvanel\\a.dat", "C:\\Games\\Orvanel\\.tmp_upd_abcdefgh"},
      {"root of a drive", "C:\\a.dat", "C:\\.tmp_upd_abcdefgh"},
      {"current folder of a drive", "C:a.dat", "C:.tmp_upd_abcdefgh"},
      {"share", "\\\\server\\share\\a.dat", "\\\\server\\share\\.tmp_upd_abcdefgh"},
      {"forward slashes", "C:/Games/a.dat", "C:/Games/.tmp_upd_abcdefgh"},
      {"no folder part", "a.dat", ".tmp_upd_abcdefgh"},
  };
  for (const BesideCase& c : windows) {
    EXPECT_EQ(detail::temporary_path_windows(c.local_path, ".tmp_upd_abcdefgh"), c.temporary_path) << c.name;
  }
}

// What lies under the first drawn name before the install starts.
struct Taken {
  const char* name;
  void (*make)(const test::TempDir& dir, const fs::path& at);
};

class TakenName : public AtomicWrite, public testing::WithParamInterface<Taken> {};

TEST_P(TakenName, is_never_opened_or_followed_and_a_fresh_name_is_drawn) {
  const std::string first = ".tmp_upd_aaaaaaaa";
  const std::string second = ".tmp_upd_bbbbbbbb";
  dir.write("outside_target", "outside");
  const fs::path taken = dir.file(first.c_str());
  GetParam().make(dir, taken);
  const auto before_mode = mode_of(taken);
  const bool regular = fs::is_regular_file(fs::symlink_status(taken));
  const std::string before_content = regular ? dir.read(first) : "";

  std::vector<std::string> drawn = {first, second};
  std::size_t next = 0;
  detail::atomic_write_with_names(path("game.dat"), "installed", [&] { return drawn.at(next++); });

  EXPECT_EQ(next, 2u);
  EXPECT_EQ(dir.read("game.dat"), "installed");
  EXPECT_EQ(dir.read("outside_target"), "outside");
  EXPECT_FALSE(fs::exists(dir.file("dangling_target")));
  EXPECT_EQ(mode_of(taken), before_mode);
  if (regular) {
    EXPECT_EQ(dir.read(first), before_content);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file(second.c_str()))));
}

const Taken taken_cases[] = {
    Taken{"regular_file",
          [](const test::TempDir& d, const fs::path& at) {
            d.write(at.filename().string(), "someone else's");
            fs::permissions(at, fs::perms(0644));
          }},
#ifndef _WIN32
    Taken{"link_to_a_file",
          [](const test::TempDir&, const fs::path& at) { fs::create_symlink("outside_target", at); }},
    Taken{"dangling_link",
          [](const test::TempDir&, const fs::path& at) { fs::create_symlink("dangling_target", at); }},
#endif
    Taken{"folder", [](const test::TempDir&, const fs::path& at) { fs::create_directory(at); }}};

INSTANTIATE_TEST_SUITE_P(Cases, TakenName, testing::ValuesIn(taken_cases),
                         [](const testing::TestParamInfo<Taken>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(AtomicWrite, gives_up_after_a_bounded_number_of_taken_names) {
  dir.write(".tmp_upd_aaaaaaaa", "taken");
  int drawn = 0;
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] {
        detail::atomic_write_with_names(path("game.dat"), "data", [&] {
          ++drawn;
          return std::string(".tmp_upd_aaaaaaaa");
        });
      },
      "no fresh temporary name in " + dir.path().string() + ": ",
      [](const std::system_error& e) { EXPECT_EQ(e.code(), std::errc::file_exists); }));
  EXPECT_EQ(drawn, detail::temporary_name_attempts);
  EXPECT_FALSE(fs::exists(dir.file("game.dat")));
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{".tmp_upd_aaaaaaaa"});
}

// --- a file made by the call, never one that was there ---------------------

TEST_F(AtomicWrite, write_new_file_makes_the_file_with_the_data_and_leaves_nothing_else) {
  const std::string data("key\0material", 12);
  write_new_file(path("key.pem"), data);
  EXPECT_EQ(dir.read("key.pem"), data);
  EXPECT_TRUE(leftovers(dir.path()).empty());
#ifndef _WIN32
  EXPECT_EQ(mode_of(dir.file("key.pem")), 0600u);
#endif
}

TEST_F(AtomicWrite, write_new_file_refuses_any_entry_of_that_name_and_leaves_it_as_it_was) {
  dir.write("taken", "old");
  fs::create_directory(dir.file("folder"));
#ifndef _WIN32
  dir.write("target", "untouched");
  fs::create_symlink("target", dir.file("link"));
  fs::create_symlink("nowhere", dir.file("dangling"));
#endif
  const std::string zero_byte = path("taken") + std::string(1, '\0') + "b";
  struct Case {
    std::string path;
    std::string message;
  };
  const auto described = [](std::errc error) { return std::make_error_code(error).message(); };
  std::vector<Case> cases = {
      {path("taken"), path("taken") + ": " + described(std::errc::file_exists)},
      {path("folder"), path("folder") + ": " + described(std::errc::file_exists)},
      {zero_byte, quoted_form(zero_byte) + ": " + described(std::errc::invalid_argument)},
  };
#ifndef _WIN32
  cases.push_back({path("link"), path("link") + ": " + described(std::errc::file_exists)});
  cases.push_back({path("dangling"), path("dangling") + ": " + described(std::errc::file_exists)});
#endif
  for (const Case& c : cases) {
    EXPECT_TRUE(test::throws<std::system_error>([&] { write_new_file(c.path, "new"); }, c.message)) << c.path;
  }
  EXPECT_EQ(dir.read("taken"), "old");
  EXPECT_TRUE(fs::is_directory(dir.file("folder")));
  EXPECT_TRUE(leftovers(dir.path()).empty());
#ifndef _WIN32
  EXPECT_EQ(dir.read("target"), "untouched");
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
#endif
}

#ifndef _WIN32
TEST_F(AtomicWrite, write_new_file_that_fails_midway_removes_what_it_wrote) {
  EXPECT_TRUE(under_a_file_size_limit(1000, [&] {
    return test::throws<std::system_error>(
        [&] { write_new_file(path("key.pem"), std::string(5000, 'k')); },
        path("key.pem") + ": " + std::make_error_code(std::errc::file_too_large).message());
  }));
  EXPECT_FALSE(fs::exists(dir.file("key.pem")));
}
#endif

}  // namespace
}  // namespace updater
