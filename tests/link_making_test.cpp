// The making of links against real files in a temporary folder: symbolic
// links stored as written and never made over a taken name, second names
// of a file, and the exchange of two names in one step that switches a
// live folder for a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "platform/links.hpp"
#include "platform/utf8.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throws.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace updater::platform {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) { return utf8_from_path(path); }

// Wine's CreateSymbolicLinkW reports success and makes nothing (Windows
// programs under Wine follow the host's links, see host_link_test), so
// symbolic links are made and read here on POSIX only.
#ifndef _WIN32
TEST(SymbolicLinkCreation, stores_the_text_as_written_and_counts_it_from_its_own_folder) {
  test::TempDir dir;
  dir.write("chunks/ab", "chunk");
  fs::create_directory(dir.file("release-3"));
  dir.write("release-3/caf\xc3\xa9", "file");
  struct Case {
    const char* link;
    const char* target;
    const char* through;  // a file read through the link
    const char* expected;
  };
  for (const Case c : {Case{"release-3/chunks", "../chunks", "release-3/chunks/ab", "chunk"},
                       Case{"live", "release-3", "live/caf\xc3\xa9", "file"},
                       Case{"release-3/to file", "caf\xc3\xa9", "release-3/to file", "file"}}) {
    EXPECT_TRUE(create_symbolic_link(c.target, utf8(dir.file(c.link)))) << c.link;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file(c.link)))) << c.link;
    EXPECT_EQ(fs::read_symlink(dir.file(c.link)).native(), c.target) << c.link;
    EXPECT_EQ(dir.read(c.through), c.expected) << c.link;
  }
  // A link to nothing yet is made as well: its text is all it holds.
  EXPECT_TRUE(create_symbolic_link("release-4", utf8(dir.file("next"))));
  EXPECT_EQ(fs::read_symlink(dir.file("next")).native(), "release-4");
}

TEST(SymbolicLinkCreation, a_taken_name_is_refused_and_left_as_it_was) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&)> make;
  };
  const Case cases[] = {
      {"a file", [](const test::TempDir& d) { d.write("name", "kept"); }},
      {"a folder", [](const test::TempDir& d) { d.write("name/inside", "kept"); }},
      {"a link", [](const test::TempDir& d) { fs::create_symlink("elsewhere", d.file("name")); }},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    c.make(dir);
    const fs::file_status before = fs::symlink_status(dir.file("name"));
    EXPECT_FALSE(create_symbolic_link("target", utf8(dir.file("name")))) << c.name;
    EXPECT_EQ(fs::symlink_status(dir.file("name")).type(), before.type()) << c.name;
    if (fs::is_symlink(before)) {
      EXPECT_EQ(fs::read_symlink(dir.file("name")).native(), "elsewhere") << c.name;
    } else {
      EXPECT_EQ(dir.read(fs::is_directory(before) ? "name/inside" : "name"), "kept") << c.name;
    }
  }
}

TEST(SymbolicLinkCreation, any_other_failure_throws_naming_the_link) {
  test::TempDir dir;
  const std::string path = utf8(dir.file("missing/link"));
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] { create_symbolic_link("target", path); }, path + ": ",
      [](const std::system_error& e) { EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory); }));
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}
#endif

TEST(HardLinkCreation, makes_a_second_name_of_the_same_file) {
  test::TempDir dir;
  dir.write("staged/caf\xc3\xa9.pak", "published once");
  fs::create_directory(dir.file("next"));
  create_hard_link(utf8(dir.file("staged/caf\xc3\xa9.pak")), utf8(dir.file("next/caf\xc3\xa9.pak")));
  EXPECT_EQ(dir.read("next/caf\xc3\xa9.pak"), "published once");
  // One file under two names: what is written through one is read through
  // the other.
  std::ofstream(dir.file("staged/caf\xc3\xa9.pak"), std::ios::binary | std::ios::app) << ", seen twice";
  EXPECT_EQ(dir.read("next/caf\xc3\xa9.pak"), "published once, seen twice");
#ifndef _WIN32
  EXPECT_EQ(fs::hard_link_count(dir.file("staged/caf\xc3\xa9.pak")), 2u);
#endif
}

TEST(HardLinkCreation, never_replaces_and_names_the_new_name_when_it_fails) {
  test::TempDir dir;
  dir.write("from", "new");
  dir.write("to", "kept");
  struct Case {
    const char* name;
    const char* from;
    const char* to;
  };
  for (const Case c : {Case{"a taken name", "from", "to"}, Case{"a source that is gone", "gone", "free"},
                       Case{"a missing folder", "from", "missing/to"}}) {
    const std::string to = utf8(dir.file(c.to));
    EXPECT_TRUE(test::throws_starting<std::system_error>(
        [&] { create_hard_link(utf8(dir.file(c.from)), to); }, to + ": "))
        << c.name;
  }
  EXPECT_EQ(dir.read("to"), "kept");
  EXPECT_EQ(dir.read("from"), "new");
  EXPECT_FALSE(fs::exists(dir.file("free")));
}

#ifndef _WIN32
// The live folder of a site is switched for a link to a release: readers
// meet one or the other at each name, never nothing.
TEST(ExchangeEntries, swaps_a_folder_and_a_link_in_one_step) {
  test::TempDir dir;
  dir.write("live/manifest.json", "old release");
  fs::create_symlink("releases/2", dir.file("switch"));
  exchange_entries(utf8(dir.file("switch")), utf8(dir.file("live")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file("live"))));
  EXPECT_EQ(fs::read_symlink(dir.file("live")).native(), "releases/2");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.file("switch"))));
  EXPECT_EQ(dir.read("switch/manifest.json"), "old release");

  // And two files, each taking the other's name.
  dir.write("a", "first");
  dir.write("b", "second");
  exchange_entries(utf8(dir.file("a")), utf8(dir.file("b")));
  EXPECT_EQ(dir.read("a"), "second");
  EXPECT_EQ(dir.read("b"), "first");
}

TEST(ExchangeEntries, a_missing_name_throws_naming_the_second_and_changes_nothing) {
  test::TempDir dir;
  dir.write("live/manifest.json", "old release");
  dir.write("a", "first");
  struct Case {
    const char* name;
    const char* a;
    const char* b;
  };
  for (const Case c : {Case{"the first is gone", "gone", "live"}, Case{"the second is gone", "a", "gone"}}) {
    const std::string b = utf8(dir.file(c.b));
    EXPECT_TRUE(test::throws_starting<std::system_error>(
        [&] { exchange_entries(utf8(dir.file(c.a)), b); }, b + ": ",
        [](const std::system_error& e) { EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory); }))
        << c.name;
  }
  EXPECT_EQ(dir.read("live/manifest.json"), "old release");
  EXPECT_EQ(dir.read("a"), "first");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("gone"))));
}
#else
TEST(ExchangeEntries, is_refused_on_windows_with_both_names_left_as_they_were) {
  test::TempDir dir;
  dir.write("a", "first");
  dir.write("b", "second");
  const std::string b = utf8(dir.file("b"));
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] { exchange_entries(utf8(dir.file("a")), b); }, b + ": ",
      [](const std::system_error& e) {
        EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_NOT_SUPPORTED));
      }));
  EXPECT_EQ(dir.read("a"), "first");
  EXPECT_EQ(dir.read("b"), "second");
}
#endif

}  // namespace
}  // namespace updater::platform
