#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>

#include "tests/support/unprivileged.hpp"
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* eol = "\r\n";
#else
constexpr const char* eol = "\n";
#endif

std::string file_for(const std::string& client) {
  return std::string("[updater]") + eol + "client = " + client + eol + eol;
}

// Paths in the configuration are UTF-8 text on every system.
std::string utf8(const fs::path& path) { return platform::utf8_from_path(path); }

Config config_with_settings_in(const std::string& folder, const std::string& file_name = "updater.ini") {
  Config c = builtin_config();
  c.BASE_PATH = folder;
  c.SETTINGS_FILE = platform::join_path(c.BASE_PATH, file_name);
  return c;
}

class SettingsFile : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ConfigScope scope_{config_with_settings_in(utf8(dir_.path()))};
  fs::path settings_path() const { return dir_.file("updater.ini"); }
};

TEST(SettingsFileText, three_lines_with_the_system_line_end) {
  EXPECT_EQ(settings_file_text({"Zelth.Main"}), file_for("Zelth.Main"));
#ifdef _WIN32
  EXPECT_EQ(settings_file_text({"Zelth.Main"}), "[updater]\r\nclient = Zelth.Main\r\n\r\n");
  EXPECT_EQ(settings_file_text({"Zelth.Main"}).size(), 34u);
#else
  EXPECT_EQ(settings_file_text({"Zelth.Main"}), "[updater]\nclient = Zelth.Main\n\n");
#endif
}

TEST_F(SettingsFile, first_start_creates_the_default_file) {
  EXPECT_EQ(load_settings().client, "Zelth.Main");
  ASSERT_TRUE(fs::is_regular_file(settings_path()));
  EXPECT_EQ(dir_.read("updater.ini"), file_for("Zelth.Main"));
#ifdef _WIN32
  EXPECT_EQ(fs::file_size(settings_path()), 34u);
#endif
  // The file it wrote reads back as what it wrote.
  EXPECT_EQ(load_settings().client, "Zelth.Main");
}

TEST_F(SettingsFile, existing_files_are_read_and_never_written_at_start) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* client;
  };
  const Case cases[] = {
      {"as written", file_for("Borva.Test"), "Borva.Test"},
      {"LF", "[updater]\nclient = Borva.Main\n\n", "Borva.Main"},
      {"CR LF", "[updater]\r\nclient = Borva.Main\r\n\r\n", "Borva.Main"},
      {"lone CR", "[updater]\rclient = Borva.Main\r", "Borva.Main"},
      {"equals without blanks", "[updater]\nclient=Borva.Test\n", "Borva.Test"},
      {"upper-case key and colon", "[updater]\nCLIENT : Borva.Test\n", "Borva.Test"},
      {"surrounding blanks", "[updater]\n  client = Borva.Test  \n", "Borva.Test"},
      {"surrounding Unicode white space",
       "[updater]\nclient =\xC2\xA0"
       "Borva.Test\xE3\x80\x80"
       "\n",
       "Borva.Test"},
      {"comment on its own line", "# chosen by hand\n[updater]\n; old: Zelth.Main\nclient = Borva.Test\n",
       "Borva.Test"},
      {"only in DEFAULT, with the section", "[DEFAULT]\nclient = Borva.Main\n[updater]\n", "Borva.Main"},
      {"built by interpolation", "[DEFAULT]\nfamily = Borva\n[updater]\nclient = %(family)s.Test\n",
       "Borva.Test"},
      {"other sections around", "[a]\nx = 1\n[updater]\nclient = Borva.Test\n[b]\ny = 2\n", "Borva.Test"},
      {"upper-case section", "[Updater]\nclient = Borva.Test\n", "Zelth.Main"},
      {"section with blanks", "[ updater ]\nclient = Borva.Test\n", "Zelth.Main"},
      {"name in other letter case", "[updater]\nclient = borva.test\n", "Zelth.Main"},
      {"unknown name", "[updater]\nclient = Borva.Old\n", "Zelth.Main"},
      {"comment at the end of the line", "[updater]\nclient = Borva.Test ; note\n", "Zelth.Main"},
      {"continued value", "[updater]\nclient = Borva.Test\n  more\n", "Zelth.Main"},
      {"two client lines", "[updater]\nclient = Borva.Test\nclient = Borva.Test\n", "Zelth.Main"},
      {"section twice", "[updater]\nclient = Borva.Test\n[other]\n[other]\n", "Zelth.Main"},
      {"byte-order mark", "\xEF\xBB\xBF" + file_for("Borva.Test"), "Zelth.Main"},
      {"empty file", "", "Zelth.Main"},
      {"no section", "[other]\nclient = Borva.Test\n", "Zelth.Main"},
      {"only in DEFAULT", "[DEFAULT]\nclient = Borva.Test\n", "Zelth.Main"},
      {"no key", "[updater]\nother = Borva.Test\n", "Zelth.Main"},
      {"unreadable value", "[updater]\nclient = Borva.Test%\n", "Zelth.Main"},
      {"missing reference", "[updater]\nclient = %(x)s\n", "Zelth.Main"},
      {"not UTF-8 in the value", "[updater]\nclient = Borva.Test\xFF\n", "Zelth.Main"},
      {"not UTF-8 in another section", "[updater]\nclient = Borva.Test\n[x]\nk = \xC3\x28\n", "Zelth.Main"},
      {"not UTF-8 in a comment", "# \xFE\n[updater]\nclient = Borva.Test\n", "Zelth.Main"},
      {"line before the first header", "client = Borva.Test\n[updater]\n", "Zelth.Main"},
  };
  for (const Case& c : cases) {
    dir_.write("updater.ini", c.bytes);
    EXPECT_EQ(load_settings().client, c.client) << c.name;
    EXPECT_EQ(dir_.read("updater.ini"), c.bytes) << c.name;
  }
}

TEST_F(SettingsFile, save_rewrites_the_file_in_place) {
  dir_.write("updater.ini", "[updater]\nclient = Borva.Test\n# a long comment that the save cuts off\n");
  // A second name for the same file sees the new text only if the file
  // itself was rewritten, not replaced by another one.
  fs::create_hard_link(settings_path(), dir_.file("second name.ini"));
  save_settings({"Borva.Main"});
  EXPECT_EQ(dir_.read("updater.ini"), file_for("Borva.Main"));
  EXPECT_EQ(dir_.read("second name.ini"), file_for("Borva.Main"));
  EXPECT_EQ(load_settings().client, "Borva.Main");
  // Nothing else was left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(SettingsFile, every_client_name_reads_back_as_itself) {
  for (const ClientEntry& entry : config().CLIENT_KEYS) {
    save_settings({entry.name});
    EXPECT_EQ(load_settings().client, entry.name);
  }
}

TEST_F(SettingsFile, folder_in_place_of_the_file) {
  fs::create_directory(settings_path());
  EXPECT_EQ(load_settings().client, "Zelth.Main");
  save_settings({"Borva.Test"});
  EXPECT_TRUE(fs::is_directory(settings_path()));
  EXPECT_TRUE(fs::is_empty(settings_path()));
}

#ifndef _WIN32
// A named pipe has no writer and no reader: opening it would block for good.
TEST_F(SettingsFile, named_pipe_in_place_of_the_file_neither_blocks_nor_is_written) {
  ASSERT_EQ(::mkfifo(settings_path().c_str(), 0600), 0);
  EXPECT_EQ(load_settings().client, "Zelth.Main");
  save_settings({"Borva.Test"});
  EXPECT_EQ(fs::status(settings_path()).type(), fs::file_type::fifo);
}
#endif

TEST(SettingsFolder, missing_folder_gives_the_default_and_creates_nothing) {
  test::TempDir dir;
  test::ConfigScope scope(config_with_settings_in(utf8(dir.file("not there"))));
  EXPECT_EQ(load_settings().client, "Zelth.Main");
  save_settings({"Borva.Test"});
  EXPECT_FALSE(fs::exists(dir.file("not there")));
}

TEST(SettingsFolder, non_ascii_folder_and_file_names) {
  test::TempDir dir;
  const std::string folder = "Spiele \xC3\xA4\xC3\xB6";
  fs::create_directory(dir.path() / platform::path_from_utf8(folder));
  test::ConfigScope scope(config_with_settings_in(
      utf8(dir.path()) + std::string(1, platform::native_separator) + folder, "einstellungen \xC3\xBC.ini"));
  EXPECT_EQ(load_settings().client, "Zelth.Main");
  EXPECT_EQ(test::read_file(dir.path() / platform::path_from_utf8(folder + "/einstellungen \xC3\xBC.ini")),
            file_for("Zelth.Main"));
  save_settings({"Borva.Test"});
  EXPECT_EQ(load_settings().client, "Borva.Test");
}

TEST(SettingsDefault, default_outside_the_table_is_still_the_answer) {
  test::TempDir dir;
  Config c = config_with_settings_in(utf8(dir.path()));
  c.DEFAULT_CLIENT = "Local.Build";
  test::ConfigScope scope(c);
  EXPECT_EQ(load_settings().client, "Local.Build");
  EXPECT_EQ(dir.read("updater.ini"), file_for("Local.Build"));
  // It is written, but a name outside the table is never taken from the file.
  EXPECT_EQ(load_settings().client, "Local.Build");
  dir.write("updater.ini", file_for("Borva.Main"));
  EXPECT_EQ(load_settings().client, "Borva.Main");
}

#ifndef _WIN32
TEST(SettingsFolder, read_only_folder_gives_the_default_and_creates_nothing) {
  test::TempDir dir;
  const fs::path folder = dir.file("read only");
  fs::create_directory(folder);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  test::ConfigScope scope(config_with_settings_in(utf8(folder)));
  const std::string result = test::in_unprivileged_child([] {
    const std::string first = load_settings().client;
    save_settings({"Borva.Test"});
    return first + "|" + load_settings().client;
  });
  EXPECT_EQ(result, "Zelth.Main|Zelth.Main");
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(SettingsFolder, unreadable_file_gives_the_default_and_stays_untouched) {
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  dir.write("updater.ini", file_for("Borva.Test"));
  fs::permissions(dir.file("updater.ini"), fs::perms::owner_read | fs::perms::owner_write);
  test::ConfigScope scope(config_with_settings_in(utf8(dir.path())));
  EXPECT_EQ(test::in_unprivileged_child([] { return load_settings().client; }), "Zelth.Main");
  EXPECT_EQ(dir.read("updater.ini"), file_for("Borva.Test"));
}
#endif

}  // namespace
}  // namespace updater
