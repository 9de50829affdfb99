#include "platform/helper_script.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/utf8.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throws.hpp"

namespace updater::platform {
namespace {

namespace fs = std::filesystem;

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

// A path that the script's text cannot carry is named through the
// script's own location; everything else stays as the ASCII text has it.
struct LocationCase {
  const char* name;
  std::string executable;
  std::string cur;   // line 3
  std::string next;  // line 4
};

class ScriptLocation : public ::testing::TestWithParam<LocationCase> {};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST_P(ScriptLocation, names_the_paths_in_lines_three_and_four_only) {
  const LocationCase& c = GetParam();
  const std::string ascii_exe = "C:\\Games\\updater.exe";
  for (const bool wine : {false, true}) {
    const std::string text = wine ? wine_helper_script_text(c.executable, c.executable + ".new")
                                  : helper_script_text(c.executable, c.executable + ".new", 4242);
    const std::string ascii = wine ? wine_helper_script_text(ascii_exe, ascii_exe + ".new")
                                   : helper_script_text(ascii_exe, ascii_exe + ".new", 4242);
    std::vector<std::string> lines = lines_of(text);
    std::vector<std::string> expected = lines_of(ascii);
    ASSERT_EQ(lines.size(), expected.size());
    expected[2] = c.cur;
    expected[3] = c.next;
    EXPECT_EQ(lines, expected) << (wine ? "wine" : "windows");
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char b) {
      return static_cast<unsigned char>(b) < 0x80;
    })) << "the text is ASCII";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptLocation,
    ::testing::Values(LocationCase{"ascii_with_blanks_and_brackets",
                                   "C:\\Program Files (x86)\\Orvanel & Co\\updater.exe",
                                   "set \"CUR=C:\\Program Files (x86)\\Orvanel & Co\\updater.exe\"",
                                   "set \"NEW=C:\\Program Files (x86)\\Orvanel & Co\\updater.exe.new\""},
                      LocationCase{"folder_beyond_ascii",
                                   "C:\\Spiele\\S\xC3\xA6"
                                   "b\xC3\xB8 Quest\\updater.exe",
                                   "set \"CUR=%~dp0updater.exe\"", "set \"NEW=%~dp0updater.exe.new\""},
                      LocationCase{"folder_with_a_percent_sign", "C:\\Games\\100% Orvanel\\updater.exe",
                                   "set \"CUR=%~dp0updater.exe\"", "set \"NEW=%~dp0updater.exe.new\""},
                      LocationCase{"name_beyond_ascii", "C:\\Games\\Oppdat\xC3\xA9r.exe",
                                   "for %%I in (\"%~dpn0\") do set \"CUR=%%~dpnI\"", "set \"NEW=%CUR%.new\""},
                      LocationCase{"name_with_a_percent_sign", "C:\\Games\\up%date%.exe",
                                   "for %%I in (\"%~dpn0\") do set \"CUR=%%~dpnI\"",
                                   "set \"NEW=%CUR%.new\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HelperScript, location_form_is_its_fixture_byte_for_byte) {
  EXPECT_EQ(helper_script_text("C:\\Spiele\\S\xC3\xA6"
                               "b\xC3\xB8 Quest\\updater.exe",
                               "C:\\Spiele\\S\xC3\xA6"
                               "b\xC3\xB8 Quest\\updater.exe.new",
                               4242),
            read_fixture("update_helper_location.bat"));
}

TEST(HelperScript, command_line_keeps_the_script_path_whole_for_the_interpreter) {
  const struct {
    const char* script;
    const char* line;
  } cases[] = {
      {"C:\\Games\\updater.exe.update_helper.bat", "cmd.exe /c C:\\Games\\updater.exe.update_helper.bat"},
      {"C:\\Orvanel Games\\u.exe.update_helper.bat",
       "cmd.exe /c \"C:\\Orvanel Games\\u.exe.update_helper.bat\""},
      {"C:\\Program Files (x86)\\u.bat", "cmd.exe /c \"\"C:\\Program Files (x86)\\u.bat\"\""},
      {"C:\\Tom&Jerry\\u.bat", "cmd.exe /c \"\"C:\\Tom&Jerry\\u.bat\"\""},
      {"C:\\a^b\\u.bat", "cmd.exe /c \"\"C:\\a^b\\u.bat\"\""},
      {"C:\\me@home\\u.bat", "cmd.exe /c \"\"C:\\me@home\\u.bat\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(helper_command_line(c.script), c.line) << c.script;
}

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
      [&] { write_ascii_file(script, "set \"CUR=" + executable + "\"\r\n"); },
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

TEST_P(WriteNonAscii, helper_script_for_such_a_path_is_written_whole_beside_it) {
  const std::string executable = utf8(dir_.path()) + "/" + GetParam().executable_name;
  const std::string script = helper_script_path(executable);
  const std::string text = helper_script_text(executable, executable + ".new", 1);
  write_ascii_file(script, text);
  EXPECT_EQ(read_all(script), text);
}

TEST_F(WriteAsciiFile, missing_folder_is_a_system_error) {
  EXPECT_TRUE(test::throws_starting<std::system_error>(
      [&] { write_ascii_file(utf8(dir_.file("no/such/folder/x.bat")), "x"); },
      "Cannot create " + utf8(dir_.file("no/such/folder/x.bat")) + ": "));
}

#ifdef _WIN32
// Adds to `known` every running process whose parent is in it.
void add_descendants(std::set<DWORD>& known) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  std::vector<std::pair<DWORD, DWORD>> parent_of;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    parent_of.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  ::CloseHandle(snapshot);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [process, parent] : parent_of)
      if (known.count(parent) && known.insert(process).second) grew = true;
  }
}

// What the visible top-level windows of the processes in `processes` are,
// by window: their title and class. Other tests may show windows on the
// same desktop meanwhile.
void note_windows_of(const std::set<DWORD>& processes, std::map<HWND, std::string>& seen) {
  struct Search {
    const std::set<DWORD>* processes;
    std::map<HWND, std::string>* seen;
  } search{&processes, &seen};
  ::EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (!::IsWindowVisible(window) || !s->processes->count(owner) || s->seen->count(window)) return TRUE;
        wchar_t title[256] = L"";
        wchar_t class_name[128] = L"";
        ::GetWindowTextW(window, title, 256);
        ::GetClassNameW(window, class_name, 128);
        (*s->seen)[window] = utf8_from_utf16(title) + " [" + utf8_from_utf16(class_name) + "]";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
}

// The running processes whose executable is named `name`.
std::vector<DWORD> processes_named(const std::wstring& name) {
  std::vector<DWORD> ids;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, name.c_str()) == 0) ids.push_back(entry.th32ProcessID);
  ::CloseHandle(snapshot);
  return ids;
}

struct FolderCase {
  const char* name;
  const char* folder;      // UTF-8, below the temporary folder
  const char* executable;  // UTF-8
};

class HelperRun : public WriteAsciiFile, public ::testing::WithParamInterface<FolderCase> {};

// The helper as the updater starts it, in folders whose paths its text
// cannot always carry: the new build takes the executable's place and is
// started, nothing is left beside it, and no window shows meanwhile.
TEST_P(HelperRun, moves_the_new_build_into_place_starts_it_and_leaves_nothing) {
  const FolderCase& c = GetParam();
  const fs::path folder = dir_.path() / from_utf8(c.folder);
  fs::create_directories(folder);
  const fs::path exe = folder / from_utf8(c.executable);
  const std::string new_build = test::read_file(from_utf8(UPDATER_LAUNCH_PROBE));
  std::ofstream(exe, std::ios::binary) << "old build";
  std::ofstream(fs::path(exe.wstring() + L".new"), std::ios::binary) << new_build;
  const std::string executable = utf8(exe);

  // Held open for a while, as the updater's own process holds it until it
  // ends: the helper's first tries fail and it waits between them.
  HANDLE held = ::CreateFileW(exe.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto release_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);

  ASSERT_TRUE(start_self_update_helper(executable, executable + ".new"));
  // Every window that the processes started from here show, as it was seen.
  std::map<HWND, std::string> shown;
  std::set<DWORD> started{::GetCurrentProcessId()};
  bool finished = false;
  for (int i = 0; i < 300 && !finished; ++i) {
    add_descendants(started);
    std::set<DWORD> helpers = started;
    helpers.erase(::GetCurrentProcessId());
    note_windows_of(helpers, shown);
    finished = !processes_named(exe.filename().wstring()).empty() &&
               !fs::exists(from_utf8(helper_script_path(executable)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (held != INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() >= release_at) {
      ::CloseHandle(held);
      held = INVALID_HANDLE_VALUE;
    }
  }
  if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  for (const DWORD id : processes_named(exe.filename().wstring())) {
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id)) {
      ::TerminateProcess(process, 0);
      ::WaitForSingleObject(process, 5000);
      ::CloseHandle(process);
    }
  }
  EXPECT_TRUE(finished) << "the new build was started and the script is gone";
  EXPECT_TRUE(test::read_file(exe) == new_build) << "the new build in the executable's place";
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(utf8(entry.path().filename()));
  EXPECT_EQ(left, std::set<std::string>{c.executable}) << "nothing beside the executable";
  std::vector<std::string> titles;
  for (const auto& [window, seen] : shown) titles.push_back(seen);
  EXPECT_EQ(titles, std::vector<std::string>{}) << "no window showed while the helper ran";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperRun,
    ::testing::Values(FolderCase{"ascii", "Games/Orvanel Online", "updater.exe"},
                      FolderCase{"letters_beyond_ascii",
                                 "Spiele/S\xC3\xA6"
                                 "b\xC3\xB8 Quest",
                                 "updater.exe"},
                      FolderCase{"brackets_and_ampersand", "Program Files (x86)/Tom & Jerry", "updater.exe"},
                      FolderCase{"name_beyond_ascii", "\xC3\x86r\xC3\xB8", "Oppdat\xC3\xA9r.exe"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

#ifdef _WIN32
// A program file with its machine field and characteristics changed.
std::string with_coff_fields(std::string program, std::uint16_t machine, std::uint16_t characteristics) {
  const std::size_t at = static_cast<unsigned char>(program[0x3C]) | static_cast<unsigned char>(program[0x3D])
                                                                         << 8;
  program[at + 4] = static_cast<char>(machine & 0xFF);
  program[at + 5] = static_cast<char>(machine >> 8);
  program[at + 22] = static_cast<char>(characteristics & 0xFF);
  program[at + 23] = static_cast<char>(characteristics >> 8);
  return program;
}

// A build that is no program for this machine never reaches the helper:
// moved over the executable, it would leave an updater that never starts
// again. The Linux build announced in a client folder that both kinds of
// player share is the case met in practice.
TEST_F(WriteAsciiFile, a_build_for_another_system_is_refused_before_any_script) {
  const std::string probe = test::read_file(from_utf8(UPDATER_LAUNCH_PROBE));
  const std::size_t at = static_cast<unsigned char>(probe[0x3C]) | static_cast<unsigned char>(probe[0x3D])
                                                                       << 8;
  const auto machine = static_cast<std::uint16_t>(static_cast<unsigned char>(probe[at + 4]) |
                                                  static_cast<unsigned char>(probe[at + 5]) << 8);
  const struct {
    const char* what;
    std::string build;
  } cases[] = {
      {"a text", "build"},
      {"an ELF program", std::string("\x7f"
                                     "ELF\x02\x01\x01",
                                     7) +
                             std::string(57, '\0') + probe.substr(64)},
      {"a program for another machine", with_coff_fields(probe, 0xAA64, IMAGE_FILE_EXECUTABLE_IMAGE)},
      {"a library", with_coff_fields(probe, machine, IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_DLL)},
      {"cut short after its MZ header", probe.substr(0, 64)},
  };
  const std::string executable = utf8(dir_.file("updater.exe"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("updater.exe", "old build");
    dir_.write("updater.exe.new", c.build);
    EXPECT_TRUE(
        test::throws<std::runtime_error>([&] { start_self_update_helper(executable, executable + ".new"); },
                                         executable + ".new is not a program for this system"));
    EXPECT_EQ(dir_.read("updater.exe"), "old build");
    EXPECT_FALSE(fs::exists(dir_.file("updater.exe.update_helper.bat")));
  }
}
#endif

#ifndef _WIN32
TEST_F(WriteAsciiFile, no_script_is_written_on_this_system) {
  const std::string executable = utf8(dir_.file("updater"));
  dir_.write("updater.new", "build");
  dir_.write("updater", "old build");
  // A build that is no program for this system never takes the updater's place.
  EXPECT_TRUE(
      test::throws<std::runtime_error>([&] { start_self_update_helper(executable, executable + ".new"); },
                                       executable + ".new is not a program for this system"));
  EXPECT_EQ(dir_.read("updater"), "old build");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("updater.update_helper.bat")));
}
#endif

}  // namespace
}  // namespace updater::platform
