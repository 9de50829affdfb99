// The record of installed files: its text, its replacement whole under a
// kill at any moment, and the removal of the files that a release dropped,
// through real runs against a server on 127.0.0.1 and real folders.
#include "engine/install_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/release_record.hpp"
#include "engine/removed_files.hpp"
#include "tests/installation_fixture.hpp"
#include "tests/support/record_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/throws.hpp"
#include "tests/support/wine.hpp"

// After the server's headers, which bring in winsock2.h first.
#ifdef _WIN32
#include <windows.h>
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;

const std::string digest_a = get_md5_bytes("a");

// --- The record's text ---------------------------------------------------

TEST(InstallRecordText, reads_back_as_written_in_manifest_order_with_any_name) {
  const InstallRecord record{{{"z.txt", digest_a},
                              {"a/b c/d\xC3\xA9.pak", get_md5_bytes("b")},
                              {"quote\"and\\back\tslash", get_md5_bytes("")}}};
  const std::string text = install_record_text(record);
  EXPECT_EQ(text.substr(0, 20), "{\"format\":1,\"files\":");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(parse_install_record(text), record);
  EXPECT_EQ(parse_install_record(install_record_text(InstallRecord{})), InstallRecord{});
}

struct TextCase {
  const char* name;
  std::string text;
};

class InstallRecordRefused : public ::testing::TestWithParam<TextCase> {};

// A record that is not one is never trusted to remove anything.
TEST_P(InstallRecordRefused, is_no_record) { EXPECT_EQ(parse_install_record(GetParam().text), std::nullopt); }

const std::string good_digest = "0cc175b9c0f1b6a831c399e269772661";

INSTANTIATE_TEST_SUITE_P(
    Texts, InstallRecordRefused,
    ::testing::Values(
        TextCase{"empty", ""}, TextCase{"cut_short", R"({"format":1,"files":{"a":")"},
        TextCase{"an_array", R"([1])"}, TextCase{"no_format", R"({"files":{}})"},
        TextCase{"format_2", R"({"format":2,"files":{}})"},
        TextCase{"format_as_text", R"({"format":"1","files":{}})"}, TextCase{"no_files", R"({"format":1})"},
        TextCase{"format_a_fraction", R"({"format":1.0,"files":{}})"},
        TextCase{"files_twice", R"({"format":1,"files":{},"files":{}})"},
        TextCase{"files_nested", R"({"format":1,"files":{"a":{"b":"0cc175b9c0f1b6a831c399e269772661"}}})"},
        TextCase{"files_an_array", R"({"format":1,"files":[]})"},
        TextCase{"digest_in_capitals", R"({"format":1,"files":{"a":"0CC175B9C0F1B6A831C399E269772661"}})"},
        TextCase{"digest_short", R"({"format":1,"files":{"a":"0cc175b9"}})"},
        TextCase{"digest_a_number", R"({"format":1,"files":{"a":1}})"},
        TextCase{"one_bad_among_good", R"({"format":1,"files":{"a":")" + good_digest + R"(","b":null}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallRecordText, members_that_it_does_not_know_are_ignored) {
  EXPECT_EQ(parse_install_record(R"({"release":{"n":[1,{"files":2}]},"format":1,"files":{"a":")" +
                                 good_digest + R"("},"x":[]})"),
            (InstallRecord{{{"a", good_digest}}}));
}

// --- Writing the record --------------------------------------------------

TEST(InstallRecordFile, replaces_the_record_whole_and_leaves_nothing_beside_it) {
  test::TempDir dir;
  const std::string path = (dir.path() / "updater-record.json").string();
  EXPECT_EQ(read_install_record(path), std::nullopt);
  write_install_record(path, test::numbered_record(3, 'a'));
  write_install_record(path, test::numbered_record(2, 'b'));
  EXPECT_EQ(read_install_record(path), test::numbered_record(2, 'b'));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"updater-record.json"});
}

TEST(InstallRecordFile, a_record_that_cannot_be_written_leaves_the_old_one) {
  test::TempDir dir;
  const std::string path = (dir.path() / "sub" / "updater-record.json").string();
  EXPECT_THROW(write_install_record(path, test::numbered_record(1, 'a')), std::system_error);
  // A folder standing at the record's name is not replaced.
  fs::create_directories(dir.path() / "taken" / "updater-record.json");
  EXPECT_THROW(write_install_record((dir.path() / "taken" / "updater-record.json").string(),
                                    test::numbered_record(1, 'a')),
               std::system_error);
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "updater-record.json"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "taken" / "updater-record.json"));
}

// A writer killed at many moments, its record then read: always one of the
// two records whole. The records are large enough that most kills land in
// the middle of a write.
TEST(InstallRecordFile, a_writer_killed_at_any_moment_leaves_the_old_record_or_the_new_one) {
  test::TempDir dir;
  const std::string path = (dir.path() / "updater-record.json").string();
  constexpr std::size_t files = 3000;
  const InstallRecord first = test::numbered_record(files, 'a');
  const InstallRecord second = test::numbered_record(files, 'b');
  const int rounds = test::running_under_wine() ? 12 : 40;
  std::mt19937 random(20270103);
  int seen_first = 0, seen_second = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string ready = (dir.path() / ("ready-" + std::to_string(round))).string();
    test::ChildProcess writer(UPDATER_STATE_PROBE, {"records", path, ready, std::to_string(files)});
    ASSERT_TRUE(writer.started());
    ASSERT_TRUE(test::wait_for_file(ready));
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
    writer.kill_now();
    const std::optional<InstallRecord> left = read_install_record(path);
    ASSERT_TRUE(left) << "round " << round << ": a torn record";
    if (*left == first) {
      ++seen_first;
    } else if (*left == second) {
      ++seen_second;
    } else {
      FAIL() << "round " << round << ": a record that was never written";
    }
  }
  std::cout << "kills that left the first record: " << seen_first << ", the second: " << seen_second << "\n";
}

// --- Files that a release removed ----------------------------------------

class RemovedFiles : public test::Installation {
 protected:
  // Release 1 in place through a run, then release 2 published.
  void release_then_switch(const test::Files& first, const test::Files& second) {
    publish(first);
    ASSERT_EQ(run_expecting(RunOutcome::Success).back(), test::fixture_up_to_date);
    publish(second);
  }

  // The statuses that name removals, in order.
  static std::vector<std::string> removals(const std::vector<std::string>& statuses) {
    std::vector<std::string> out;
    for (const std::string& status : statuses) {
      if (status.starts_with("Removed: ")) out.push_back(status.substr(9));
    }
    return out;
  }
};

TEST_F(RemovedFiles, a_dropped_file_goes_with_the_folders_it_leaves_empty_and_a_changed_one_stays) {
  release_then_switch({{"keep.txt", "keep"},
                       {"readme.txt", "read me"},
                       {"plugins/old/a.dll", "a"},
                       {"plugins/old/deep/b.dll", "b"},
                       {"plugins/new.dll", "new"},
                       {"saves/edited.cfg", "as shipped"},
                       {"maps/gone.map", "map"}},
                      {{"keep.txt", "keep"}, {"plugins/new.dll", "new"}, {"added.txt", "added"}});
  install_.write("saves/edited.cfg", "the player's own");
  install_.write("maps/mine.map", "a map the player made");

  const std::vector<std::string> statuses = run_expecting(RunOutcome::Success);
  EXPECT_EQ(removals(statuses), (std::vector<std::string>{"readme.txt", "plugins/old/a.dll",
                                                          "plugins/old/deep/b.dll", "maps/gone.map"}));
  // The removals come after the downloads and before the outcome.
  EXPECT_EQ(statuses[statuses.size() - 6], "Downloading (1/1): added.txt");
  EXPECT_EQ(statuses.back(), test::fixture_up_to_date);
  EXPECT_EQ(entries(), (std::vector<std::string>{"added.txt", "keep.txt", "maps", "maps/mine.map", "plugins",
                                                 "plugins/new.dll", "saves", "saves/edited.cfg",
                                                 std::string(install_record_filename),
                                                 std::string(folder_lock_filename)}));
  EXPECT_EQ(install_.read("saves/edited.cfg"), "the player's own");
  EXPECT_EQ(read_install_record(install_record_path()),
            (InstallRecord{{{"keep.txt", get_md5_bytes("keep")},
                            {"plugins/new.dll", get_md5_bytes("new")},
                            {"added.txt", get_md5_bytes("added")}}}));

  // The next run has nothing more to remove.
  EXPECT_EQ(removals(run_expecting(RunOutcome::Success)), std::vector<std::string>{});
}

TEST_F(RemovedFiles, a_folder_that_was_empty_before_stays_and_the_base_folder_is_never_removed) {
  fs::create_directories(install_.path() / "empty_before");
  release_then_switch({{"only.txt", "only"}}, {});
  EXPECT_EQ(removals(run_expecting(RunOutcome::Success)), std::vector<std::string>{"only.txt"});
  EXPECT_TRUE(fs::is_directory(install_.path() / "empty_before"));
  EXPECT_TRUE(fs::is_directory(install_.path()));
}

TEST_F(RemovedFiles, without_a_record_nothing_is_removed) {
  install_.write("left.txt", "left");
  publish({{"a.txt", "a"}});
  EXPECT_EQ(removals(run_expecting(RunOutcome::Success)), std::vector<std::string>{});
  EXPECT_EQ(install_.read("left.txt"), "left");
  // Nor with a record that cannot be read.
  install_.write(std::string(install_record_filename), "{\"format\":1,\"files\":{\"a.txt\":");
  publish({});
  EXPECT_EQ(removals(run_expecting(RunOutcome::Success)), std::vector<std::string>{});
  EXPECT_EQ(install_.read("a.txt"), "a");
  EXPECT_EQ(read_install_record(install_record_path()), InstallRecord{});
}

// The record is rewritten only when the listing changed: an unknown member,
// which a reader ignores, shows whether it was.
TEST_F(RemovedFiles, a_run_with_the_same_listing_leaves_the_record_as_it_is) {
  publish({{"a.txt", "a"}});
  run_expecting(RunOutcome::Success);
  const std::string marked = R"({"format":1,"files":{"a.txt":")" + get_md5_bytes("a") + R"("},"mark":1})";
  install_.write(std::string(install_record_filename), marked);
  run_expecting(RunOutcome::Success);
  EXPECT_EQ(install_.read(std::string(install_record_filename)), marked);

  publish({{"a.txt", "a"}, {"b.txt", "b"}});
  run_expecting(RunOutcome::Success);
  EXPECT_EQ(
      install_.read(std::string(install_record_filename)),
      install_record_text(InstallRecord{{{"a.txt", get_md5_bytes("a")}, {"b.txt", get_md5_bytes("b")}}}));
}

TEST_F(RemovedFiles, a_run_that_fails_removes_nothing_and_keeps_the_record) {
  release_then_switch({{"a.txt", "a"}, {"b.txt", "b"}}, {{"c.txt", "c"}});
  server_.serve(in_folder("c.txt"), "missing", 404);
  run_expecting(RunOutcome::Failed);
  EXPECT_EQ(install_.read("a.txt"), "a");
  EXPECT_EQ(install_.read("b.txt"), "b");
  const InstallRecord first{{{"a.txt", get_md5_bytes("a")}, {"b.txt", get_md5_bytes("b")}}};
  EXPECT_EQ(read_install_record(install_record_path()), first);

  // The next success removes both.
  server_.serve(in_folder("c.txt"), "c");
  EXPECT_EQ(removals(run_expecting(RunOutcome::Success)), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(RemovedFiles, the_updaters_own_files_are_never_removed_whatever_a_record_lists) {
  install_.write("updater.ini", "[updater]\nclient = Zelth.Main\n\n");
  const std::string exe = (install_.path() / "updater.exe").string();
  install_.write("updater.exe", "exe");
  install_.write("updater.exe.new", "new build");
  install_.write("updater.exe.update_helper.bat", "helper");
  const InstallRecord previous{{{"updater.ini", get_md5_bytes("[updater]\nclient = Zelth.Main\n\n")},
                                {"updater.exe", get_md5_bytes("exe")},
                                {"updater.exe.new", get_md5_bytes("new build")},
                                {"updater.exe.update_helper.bat", get_md5_bytes("helper")},
                                {std::string(folder_lock_filename), get_md5_bytes("")},
                                {std::string(release_record_filename), get_md5_bytes("releases")},
                                {"other.txt", get_md5_bytes("other")}}};
  install_.write(std::string(folder_lock_filename), "");
  install_.write(std::string(release_record_filename), "releases");
  install_.write("other.txt", "other");
  write_install_record(install_record_path(), previous);
  // The record lists itself with its own digest as it stands now.
  InstallRecord with_itself = previous;
  with_itself.files.push_back({std::string(install_record_filename),
                               get_md5_bytes(install_.read(std::string(install_record_filename)))});
  write_install_record(install_record_path(), with_itself);
  with_itself.files.back().digest = get_md5_bytes(install_.read(std::string(install_record_filename)));
  write_install_record(install_record_path(), with_itself);

  std::vector<std::string> removed;
  std::vector<std::string> own = updater_own_files();
  own.push_back(exe);
  own.push_back(exe + ".new");
  own.push_back(exe + ".update_helper.bat");
  remove_unlisted_files(*read_install_record(install_record_path()), Listing{}, own,
                        [&removed](const std::string& path) { removed.push_back(path); });
  EXPECT_EQ(removed, std::vector<std::string>{"other.txt"});
  for (const char* name : {"updater.ini", "updater.exe", "updater.exe.new", "updater.exe.update_helper.bat"})
    EXPECT_TRUE(fs::exists(install_.path() / name)) << name;
  EXPECT_TRUE(fs::exists(install_.path() / folder_lock_filename));
  EXPECT_TRUE(fs::exists(install_.path() / release_record_filename));
  EXPECT_TRUE(fs::exists(install_.path() / install_record_filename));
}

TEST_F(RemovedFiles, a_run_keeps_the_settings_the_lock_and_the_record_that_an_old_manifest_listed) {
  install_.write("updater.ini", "[updater]\nclient = Zelth.Main\n\n");
  release_then_switch({{"updater.ini", "[updater]\nclient = Zelth.Main\n\n"}, {"x.txt", "x"}}, {});
  EXPECT_EQ(removals(run_expecting(RunOutcome::Success)), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(install_.read("updater.ini"), "[updater]\nclient = Zelth.Main\n\n");
}

TEST_F(RemovedFiles, a_path_that_confinement_refuses_is_left_alone) {
  test::TempDir outside;
  outside.write("victim.txt", "victim");
  const std::string escape = "../" + outside.path().filename().string() + "/victim.txt";
  write_install_record(install_record_path(), InstallRecord{{{escape, get_md5_bytes("victim")},
                                                             {"C:/victim.txt", get_md5_bytes("victim")}}});
  publish({});
  EXPECT_EQ(removals(run_expecting(RunOutcome::Success)), std::vector<std::string>{});
  EXPECT_EQ(outside.read("victim.txt"), "victim");
}

#ifdef _WIN32
// A junction at `at` (a new folder) to the folder `target`; false where the
// file system takes no junctions.
bool make_junction(const fs::path& target, const fs::path& at) {
  fs::create_directory(at);
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print = fs::absolute(target).wstring();
  const std::size_t sub_bytes = substitute.size() * 2, print_bytes = print.size() * 2;
  std::vector<unsigned char> data(16 + sub_bytes + 2 + print_bytes + 2, 0);
  auto put16 = [&](std::size_t offset, std::size_t value) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(&data[offset], &v, 2);
  };
  const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&data[0], &tag, 4);
  put16(4, data.size() - 8);
  put16(10, sub_bytes);
  put16(12, sub_bytes + 2);
  put16(14, print_bytes);
  std::memcpy(&data[16], substitute.data(), sub_bytes);
  std::memcpy(&data[16 + sub_bytes + 2], print.data(), print_bytes);
  HANDLE folder = ::CreateFileW(at.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(),
                                    static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
  ::CloseHandle(folder);
  return ok != 0;
}
#endif

// Links into the installation that a record's paths run through, each
// leading to a file with the recorded content: the file it leads to stays,
// and so does the link.
TEST_F(RemovedFiles, a_link_is_never_followed_nor_a_junction) {
  test::TempDir outside;
  outside.write("folder/inside.pak", "pak");
  outside.write("file.pak", "pak");
  install_.write("real/inner.pak", "pak");
  // The player's own file, which no record lists.
  install_.write("real/spare.pak", "pak");
  std::vector<std::string> through_links;
#ifdef _WIN32
  if (!make_junction(outside.path() / "folder", install_.path() / "junction"))
    GTEST_SKIP() << "no junctions here";
  if (!fs::exists(install_.path() / "junction" / "inside.pak"))
    GTEST_SKIP() << "junctions are not followed here";
  if (!make_junction(install_.path() / "real", install_.path() / "inner_junction"))
    GTEST_SKIP() << "no junctions";
  through_links = {"junction/inside.pak", "inner_junction/inner.pak", "inner_junction/spare.pak"};
#else
  fs::create_directory_symlink(outside.path() / "folder", install_.path() / "folder_link");
  fs::create_symlink(outside.path() / "file.pak", install_.path() / "file_link.pak");
  fs::create_directory_symlink("real", install_.path() / "inner_link");
  fs::create_symlink("real/inner.pak", install_.path() / "inner_file_link.pak");
  fs::create_symlink("real/spare.pak", install_.path() / "spare_link.pak");
  through_links = {"folder_link/inside.pak", "file_link.pak",        "inner_link/inner.pak",
                   "inner_file_link.pak",    "inner_link/spare.pak", "spare_link.pak"};
#endif
  InstallRecord previous;
  for (const std::string& path : through_links) previous.files.push_back({path, get_md5_bytes("pak")});
  write_install_record(install_record_path(), previous);
  publish({{"real/inner.pak", "pak"}});

  EXPECT_EQ(removals(run_expecting(RunOutcome::Success)), std::vector<std::string>{});
  EXPECT_EQ(outside.read("folder/inside.pak"), "pak");
  EXPECT_EQ(outside.read("file.pak"), "pak");
  EXPECT_EQ(install_.read("real/inner.pak"), "pak");
  EXPECT_EQ(install_.read("real/spare.pak"), "pak");
  for (const std::string& path : through_links) EXPECT_TRUE(fs::exists(install_.file(path))) << path;
}

// A dropped name that is another spelling of a listed file (letter case on
// Windows) names the file that this run just put in place: it stays.
TEST_F(RemovedFiles, a_dropped_spelling_of_a_listed_file_is_not_taken_for_it) {
#ifndef _WIN32
  GTEST_SKIP() << "names differing in letter case are two files here";
#else
  release_then_switch({{"Data/Level.pak", "level"}}, {{"data/level.pak", "level"}});
  EXPECT_EQ(removals(run_expecting(RunOutcome::Success)), std::vector<std::string>{});
  EXPECT_EQ(install_.read("data/level.pak"), "level");
#endif
}

}  // namespace
}  // namespace updater
