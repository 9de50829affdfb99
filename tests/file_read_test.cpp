#include "platform/file_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"
#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace updater::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, gives_every_byte_of_a_file_named_in_utf8) {
  test::TempDir dir;
  const std::string bytes = std::string("line\r\n\0\xff end", 11) + std::string(300000, 'x');
  const std::string name = "caf\xc3\xa9 \xe2\x82\xac.json";
  const std::string path = utf8_from_path(dir.path()) + "/" + name;
  {
    std::ofstream out(path_from_utf8(path), std::ios::binary);
    out << bytes;
  }
  EXPECT_EQ(read_regular_file(path), bytes);
  EXPECT_TRUE(fs::is_regular_file(path_from_utf8(path)));
  EXPECT_EQ(utf8_from_path(path_from_utf8(path)), path);

  dir.write("empty", "");
  EXPECT_EQ(read_regular_file(utf8_from_path(dir.file("empty"))), std::string());
}

// The chunked rebuild of a file takes the chunks that the old copy holds in
// whatever order the new file needs them.
TEST(RegularFileReadAt, reads_from_any_offset_in_any_order) {
  test::TempDir dir;
  std::string bytes(200'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 / 7);
  dir.write("f.bin", bytes);
  std::optional<RegularFile> file = RegularFile::open_regular(utf8_from_path(dir.file("f.bin")));
  ASSERT_TRUE(file);
  std::string out(70'000, '\0');
  for (const std::uint64_t offset : {std::uint64_t{150'000}, std::uint64_t{3}, std::uint64_t{100'000},
                                     std::uint64_t{0}, std::uint64_t{199'999}}) {
    const std::optional<std::size_t> got = file->read_at(offset, out.data(), out.size());
    ASSERT_TRUE(got) << offset;
    const std::size_t expected = std::min<std::size_t>(out.size(), bytes.size() - offset);
    ASSERT_EQ(*got, expected) << offset;
    EXPECT_EQ(out.substr(0, *got), bytes.substr(offset, expected)) << offset;
  }
  EXPECT_EQ(file->read_at(200'000, out.data(), out.size()), std::optional<std::size_t>(0));
  EXPECT_EQ(file->read_at(1'000'000, out.data(), out.size()), std::optional<std::size_t>(0));
}

TEST(ReadRegularFile, takes_no_more_than_one_byte_past_the_limit) {
  test::TempDir dir;
  const std::string bytes(1000, 'b');
  dir.write("file", bytes);
  const std::string path = utf8_from_path(dir.file("file"));
  struct Case {
    std::size_t limit;
    std::size_t taken;
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{998, 999}, Case{999, 1000}, Case{1000, 1000},
                       Case{1001, 1000}, Case{unbounded_read, 1000}, Case{~std::size_t{0}, 1000}}) {
    EXPECT_EQ(read_regular_file(path, c.limit), bytes.substr(0, c.taken)) << c.limit;
  }
  dir.write("empty", "");
  EXPECT_EQ(read_regular_file(utf8_from_path(dir.file("empty")), 0), std::string());
}

TEST(ReadRegularFile, gives_nothing_for_what_is_not_a_regular_file) {
  test::TempDir dir;
  fs::create_directory(dir.file("folder"));
  EXPECT_EQ(read_regular_file(utf8_from_path(dir.file("missing"))), std::nullopt);
  EXPECT_EQ(read_regular_file(utf8_from_path(dir.file("folder"))), std::nullopt);
  EXPECT_EQ(read_regular_file(""), std::nullopt);
#ifndef _WIN32
  // A named pipe with no writer: opening it to read would wait for good.
  const fs::path pipe = dir.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(pipe.native()), std::nullopt);
  fs::create_symlink(pipe, dir.file("link to pipe"));
  EXPECT_EQ(read_regular_file(dir.file("link to pipe").native()), std::nullopt);
#endif
}

// 2021-03-04 05:06:07 UTC, in nanoseconds since 1970.
constexpr std::int64_t a_known_second_ns = 1614834367LL * 1000000000;

// Gives `path`, a file or a folder, the time of its last write, to the
// 100 ns that both systems keep.
void set_write_time(const fs::path& path, std::int64_t ns) {
#ifdef _WIN32
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path;
  const std::int64_t ticks = ns / 100 + 116444736000000000;
  const FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(::SetFileTime(handle, nullptr, nullptr, &written)) << path;
  ::CloseHandle(handle);
#else
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
#endif
}

TEST(FileStamp, gives_the_size_and_the_time_of_the_last_write) {
  test::TempDir dir;
  dir.write("caf\xc3\xa9.pak", std::string(70'001, 'p'));
  fs::create_directory(dir.file("folder"));
  // Fractions of a second count: a file rewritten within the second that
  // a stamp was taken in must not pass for unchanged.
  set_write_time(dir.file("caf\xc3\xa9.pak"), a_known_second_ns + 123'456'700);
  set_write_time(dir.file("folder"), a_known_second_ns + 3'000'000'000);
  // A folder is looked at too; what its size says depends on the file
  // system.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::int64_t written_ns;
  };
  for (const Case& c : {Case{"caf\xc3\xa9.pak", 70'001, a_known_second_ns + 123'456'700},
                        Case{"folder", std::nullopt, a_known_second_ns + 3'000'000'000}}) {
    // A stale error is cleared.
    std::error_code error = std::make_error_code(std::errc::io_error);
    const std::optional<FileStamp> stamp = file_stamp(utf8_from_path(dir.file(c.name)), error);
    ASSERT_TRUE(stamp) << c.name << ": " << error.message();
    EXPECT_FALSE(error) << c.name;
    if (c.size) {
      EXPECT_EQ(stamp->size, *c.size) << c.name;
    }
    EXPECT_EQ(stamp->written_ns, c.written_ns) << c.name;
  }

  // A write changes the stamp: both the size and the time.
  const std::string path = utf8_from_path(dir.file("caf\xc3\xa9.pak"));
  dir.write("caf\xc3\xa9.pak", "shorter");
  std::error_code error;
  const std::optional<FileStamp> after = file_stamp(path, error);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, 7u);
  EXPECT_NE(after->written_ns, a_known_second_ns + 123'456'700);
}

TEST(FileStamp, a_missing_name_gives_the_system_s_error) {
  test::TempDir dir;
  for (const std::string rel : {"missing", "missing/below"}) {
    std::error_code error;
    EXPECT_EQ(file_stamp(utf8_from_path(dir.file(rel)), error), std::nullopt) << rel;
    EXPECT_EQ(error, std::errc::no_such_file_or_directory) << rel << ": " << error.message();
  }
}

#ifndef _WIN32
TEST(FileStamp, follows_links_to_what_they_name) {
  test::TempDir dir;
  dir.write("target", "twelve bytes");
  set_write_time(dir.file("target"), a_known_second_ns + 123456789);
  fs::create_symlink("target", dir.file("link"));
  for (const char* name : {"target", "link"}) {
    std::error_code error;
    const std::optional<FileStamp> stamp = file_stamp(dir.file(name).native(), error);
    ASSERT_TRUE(stamp) << name;
    EXPECT_EQ(stamp->size, 12u) << name;
    EXPECT_EQ(stamp->written_ns, a_known_second_ns + 123456789) << name;
  }
  fs::create_symlink("gone", dir.file("dangling"));
  std::error_code error;
  EXPECT_EQ(file_stamp(dir.file("dangling").native(), error), std::nullopt);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}
#endif

}  // namespace
}  // namespace updater::platform
