// The file primitives against real files in a temporary folder: what an
// exclusive creation refuses, what the replacing rename leaves, and on
// POSIX the modes and folder identities that an install reads.
#include "platform/new_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/file_read.hpp"
#include "platform/utf8.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throws.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace updater::platform {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) { return utf8_from_path(path); }

TEST(NewFile, writes_exactly_what_it_is_given_under_a_utf8_name) {
  test::TempDir dir;
  const std::string path = utf8(dir.path()) + "/caf\xc3\xa9.pak";
  std::optional<NewFile> file = create_exclusive(path);
  ASSERT_TRUE(file.has_value());
  const std::string bytes = std::string("a\0b\r\n", 5) + std::string(600000, 'z');
  file->write_all(bytes);
  file->flush_to_disk();
  file->close();
  EXPECT_EQ(read_regular_file(path), bytes);
}

TEST(NewFile, a_taken_name_is_refused_and_left_as_it_was) {
  test::TempDir dir;
  dir.write("file", "kept");
  fs::create_directory(dir.file("folder"));
  EXPECT_EQ(create_exclusive(utf8(dir.file("file"))), std::nullopt);
  EXPECT_EQ(create_exclusive(utf8(dir.file("folder"))), std::nullopt);
  EXPECT_EQ(dir.read("file"), "kept");
#ifndef _WIN32
  // A dangling link is taken too: its target is never made.
  fs::create_symlink(dir.file("target"), dir.file("dangling"));
  EXPECT_EQ(create_exclusive(utf8(dir.file("dangling"))), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.file("target")));
#endif
}

TEST(NewFile, a_missing_folder_is_a_failure_that_names_the_path) {
  test::TempDir dir;
  const std::string path = utf8(dir.file("missing/file"));
  EXPECT_TRUE(test::throws_starting<std::system_error>([&] { create_exclusive(path); }, path + ": "));
}

TEST(RenameReplacing, replaces_the_file_and_names_the_target_when_it_fails) {
  test::TempDir dir;
  dir.write("new", "new");
  dir.write("old", "old");
  rename_replacing(utf8(dir.file("new")), utf8(dir.file("old")));
  EXPECT_EQ(dir.read("old"), "new");
  EXPECT_FALSE(fs::exists(dir.file("new")));

  const std::string target = utf8(dir.file("old"));
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] { rename_replacing(utf8(dir.file("gone")), target); }, target + ": "));
  EXPECT_EQ(dir.read("old"), "new");
}

// The publisher moves whole release folders with this form, and takes a
// folder that is already gone for one that was removed.
TEST(RenameReplacing, its_error_code_form_moves_folders_and_tells_a_missing_source_apart) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&)> make;
    std::optional<std::errc> error;  // the code, where one is certain
    bool fails;
  };
  const Case cases[] = {
      {"a folder, to a free name", [](const test::TempDir& d) { d.write("from/inside", "moved"); },
       std::nullopt, false},
      {"a file, over a file",
       [](const test::TempDir& d) {
         d.write("from", "moved");
         d.write("to", "old");
       },
       std::nullopt, false},
      {"a source that is gone", [](const test::TempDir& d) { d.write("to", "old"); },
       std::errc::no_such_file_or_directory, true},
      {"a folder, onto a folder that holds a file",
       [](const test::TempDir& d) {
         d.write("from/inside", "moved");
         d.write("to/inside", "old");
       },
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    c.make(dir);
    const bool folder = fs::is_directory(dir.file("from"));
    // A stale error from an earlier call is cleared on success.
    std::error_code error = std::make_error_code(std::errc::io_error);
    rename_replacing(utf8(dir.file("from")), utf8(dir.file("to")), error);
    EXPECT_EQ(static_cast<bool>(error), c.fails) << c.name << ": " << error.message();
    if (c.error) {
      EXPECT_EQ(error, *c.error) << c.name << ": " << error.message();
    }
    if (!c.fails) {
      EXPECT_FALSE(fs::exists(dir.file("from"))) << c.name;
      EXPECT_EQ(dir.read(folder ? "to/inside" : "to"), "moved") << c.name;
    } else {
      // Nothing moved: what stood at either name is still there.
      EXPECT_EQ(dir.read(folder ? "to/inside" : "to"), "old") << c.name;
      if (folder) {
        EXPECT_EQ(dir.read("from/inside"), "moved") << c.name;
      }
    }
  }
}

#ifndef _WIN32
// The pages that keep a web server from listing a folder are for everyone
// to read; the mask still has the last word, as for any new file.
TEST(CreateExclusive, with_a_mode_gives_those_bits_less_the_creation_mask) {
  struct Case {
    mode_t mask;
    unsigned mode;
    unsigned expected;
  };
  const mode_t saved = ::umask(022);
  for (const Case c : {Case{022, 0644, 0644}, Case{027, 0644, 0640}, Case{077, 0644, 0600},
                       Case{0, 0600, 0600}, Case{0, 0755, 0755}}) {
    test::TempDir dir;
    const std::string path = utf8(dir.file("index.html"));
    ::umask(c.mask);
    std::optional<NewFile> file = create_exclusive(path, c.mode);
    ::umask(saved);
    ASSERT_TRUE(file.has_value()) << std::oct << c.mode;
    file->close();
    EXPECT_EQ(regular_file_mode(path), c.expected) << std::oct << c.mask << " " << c.mode;
  }

  // Like the plain form, it never takes or follows what is there.
  test::TempDir dir;
  dir.write("index.html", "the deployer's own page");
  fs::create_symlink(dir.file("target"), dir.file("dangling"));
  EXPECT_EQ(create_exclusive(utf8(dir.file("index.html")), 0644), std::nullopt);
  EXPECT_EQ(create_exclusive(utf8(dir.file("dangling")), 0644), std::nullopt);
  EXPECT_EQ(dir.read("index.html"), "the deployer's own page");
  EXPECT_FALSE(fs::exists(dir.file("target")));
  const std::string missing = utf8(dir.file("missing/index.html"));
  EXPECT_TRUE(
      test::throws_starting<std::system_error>([&] { create_exclusive(missing, 0644); }, missing + ": "));
}

TEST(FileMode, is_the_entry_s_own_and_only_a_regular_file_s) {
  test::TempDir dir;
  dir.write("run", "");
  ::chmod(dir.file("run").c_str(), 0750);
  fs::create_symlink(dir.file("run"), dir.file("link"));
  fs::create_directory(dir.file("folder"));
  EXPECT_EQ(regular_file_mode(utf8(dir.file("run"))), 0750u);
  // The link's target's bits would hand an executable's mode to whatever
  // replaces the link.
  EXPECT_EQ(regular_file_mode(utf8(dir.file("link"))), std::nullopt);
  EXPECT_EQ(regular_file_mode(utf8(dir.file("folder"))), std::nullopt);
  EXPECT_EQ(regular_file_mode(utf8(dir.file("none"))), std::nullopt);

  set_file_mode(utf8(dir.file("run")), 0604);
  EXPECT_EQ(regular_file_mode(utf8(dir.file("run"))), 0604u);
  const std::string missing = utf8(dir.file("none"));
  EXPECT_TRUE(
      test::throws_starting<std::system_error>([&] { set_file_mode(missing, 0644); }, missing + ": "));
}

TEST(FileMode, creation_mask_is_the_process_s) {
  const mode_t mask = ::umask(027);
  EXPECT_EQ(file_creation_mask(), 027u);
  ::umask(mask);
  EXPECT_EQ(file_creation_mask(), static_cast<unsigned>(mask));
}

TEST(SameFolder, is_told_by_identity_not_by_spelling) {
  test::TempDir dir;
  fs::create_directories(dir.file("a/b"));
  fs::create_directory_symlink(dir.file("a"), dir.file("via"));
  const std::string a = utf8(dir.file("a"));
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    bool same;
  };
  const Case cases[] = {
      {"itself", a, a, true},
      {"through a link", a, utf8(dir.file("via")), true},
      {"with a dot-dot", a, utf8(dir.file("a/b/..")), true},
      {"its child", a, utf8(dir.file("a/b")), false},
      {"a missing one", a, utf8(dir.file("none")), false},
      {"the current folder as \"\"", "", utf8(fs::current_path()), true},
  };
  for (const Case& c : cases) EXPECT_EQ(same_folder(c.first, c.second), c.same) << c.name;
}
#endif

}  // namespace
}  // namespace updater::platform
