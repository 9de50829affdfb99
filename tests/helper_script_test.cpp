#include "platform/helper_script.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/utf8.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throws.hpp"

namespace updater::platform {
namespace {

std::string read_fixture(const char* name) {
  return test::read_file(std::filesystem::path(UPDATER_TEST_DATA_DIR) / name);
}

// Paths with letters beyond ASCII are UTF-8 text here, as in the product.
std::string utf8(const std::filesystem::path& path) { return utf8_from_path(path); }
std::filesystem::path from_utf8(const std::string& text) { return path_from_utf8(text); }

std::string read_all(const std::string& path) { return test::read_file(from_utf8(path)); }

TEST(HelperScript, text_is_the_fixture_byte_for_byte) {
  EXPECT_EQ(helper_script_text("C:\\Games\\Orvanel Online\\updater.exe",
                               "C:\\Games\\Orvanel Online\\updater.exe.new", 4242),
            read_fixture("update_helper.bat"));
}

TEST(HelperScript, wine_text_is_its_fixture_byte_for_byte) {
  EXPECT_EQ(wine_helper_script_text("C:\\Games\\Orvanel Online\\updater.exe",
                                    "C:\\Games\\Orvanel Online\\updater.exe.new"),
            read_fixture("update_helper_wine.bat"));
}

struct ScriptCase {
  const char* name;
  std::string text;
  std::size_t lines;
};

class ScriptLines : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptLines, every_line_ends_in_crlf) {
  const std::string& text = GetParam().text;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(text[i - 1], '\r') << "line " << lines;
    } else if (text[i] == '\r') {
      ASSERT_LT(i + 1, text.size());
      EXPECT_EQ(text[i + 1], '\n');
    }
  }
  EXPECT_EQ(lines, GetParam().lines);
  EXPECT_TRUE(text.ends_with("del \"%~f0\"\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptLines,
                         ::testing::Values(ScriptCase{"windows", helper_script_text("a", "b", 1), 20},
                                           ScriptCase{"wine", wine_helper_script_text("a", "b"), 18}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HelperScript, script_lies_beside_the_executable) {
  EXPECT_EQ(helper_script_path("C:\\Games\\updater.exe"), "C:\\Games\\updater.exe.update_helper.bat");
  EXPECT_EQ(helper_script_path("/opt/game/updater"), "/opt/game/updater.update_helper.bat");
}

class WriteAsciiFile : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(WriteAsciiFile, writes_the_bytes_unchanged_and_replaces_an_earlier_file) {
  const std::string path = utf8(dir_.write("updater.exe.update_helper.bat", std::string(5000, 'x')));
  const std::string text = helper_script_text("a b", "a b.new", 7);
  write_ascii_file(path, text);
  EXPECT_EQ(dir_.read("updater.exe.update_helper.bat"), text);
}

struct NonAsciiCase {
  const char* name;
  const char* executable_name;  // UTF-8, below the temporary folder
};

class WriteNonAscii : public WriteAsciiFile, public ::testing::WithParamInterface<NonAsciiCase> {};

TEST_P(WriteNonAscii, fails_after_creating_an_empty_file) {
  const std::string executable = utf8(dir_.path()) + "/" + GetParam().executable_name;
  const std::string script = helper_script_path(executable);
  std::ofstream(from_utf8(script), std::ios::binary) << "old script";
  ASSERT_EQ(read_all(script), "old script");
  EXPECT_TRUE(test::throws<std::runtime_error>(
      [&] { write_ascii_file(script, helper_script_text(executable, executable + ".new", 1)); },
      "Cannot write " + script + ": the script holds a character outside ASCII"));
  EXPECT_EQ(read_all(script), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteNonAscii,
                         ::testing::Values(NonAsciiCase{"latin_letter",
                                                        "Gr\xC3\xB6\xC3\x9F"
                                                        "e.exe"},
                                           NonAsciiCase{"cjk", "\xE6\x9B\xB4\xE6\x96\xB0.exe"},
                                           NonAsciiCase{"emoji", "up\xF0\x9F\x98\x80.exe"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteAsciiFile, missing_folder_is_a_system_error) {
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] { write_ascii_file(utf8(dir_.file("no/such/folder/x.bat")), "x"); },
      "Cannot create " + utf8(dir_.file("no/such/folder/x.bat")) + ": "));
}

#ifndef _WIN32
TEST_F(WriteAsciiFile, helper_is_neither_written_nor_started_on_this_system) {
  const std::string executable = utf8(dir_.file("updater"));
  dir_.write("updater.new", "build");
  EXPECT_FALSE(start_self_update_helper(executable, executable + ".new"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("updater.update_helper.bat")));
}
#endif

}  // namespace
}  // namespace updater::platform
