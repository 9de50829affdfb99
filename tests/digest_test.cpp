#include "engine/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include "tests/support/unprivileged.hpp"
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;

struct Known {
  const char* name;
  std::string data;
  const char* digest;
};

class DigestOfBytes : public testing::TestWithParam<Known> {};

TEST_P(DigestOfBytes, matches_the_known_value) {
  EXPECT_EQ(get_md5_bytes(GetParam().data), GetParam().digest);
}

// Lengths around the 4096-byte pieces in which files are digested, and the
// test values of RFC 1321.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestOfBytes,
    testing::Values(Known{"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
                    Known{"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
                    Known{"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
                    Known{"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
                    Known{"digits_80",
                          "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                          "57edf4a22be3c955ac49da2e2107b67a"},
                    Known{"embedded_zero_bytes", std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"}),
    [](const testing::TestParamInfo<Known>& info) { return std::string(info.param.name); });

class DigestOfFile : public testing::Test {
 protected:
  test::TempDir dir;
  std::string path(const char* rel) const { return dir.file(rel).string(); }
};

TEST_F(DigestOfFile, equals_the_digest_of_its_bytes_at_every_length_around_a_piece) {
  for (const std::size_t length : {0, 1, 4095, 4096, 4097, 8192, 262143, 262144, 262145, 300000, 1 << 20}) {
    std::string data(length, '\0');
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    dir.write("f.bin", data);
    EXPECT_EQ(get_md5(path("f.bin")), get_md5_bytes(data)) << length;
  }
}

#ifdef __linux__
TEST_F(DigestOfFile, of_a_file_whose_system_tells_no_length_takes_all_its_contents) {
  // A regular file of the kernel's own that gives a length of 0 and has
  // contents all the same.
  const std::string contents = test::read_file("/proc/version");
  ASSERT_FALSE(contents.empty());
  ASSERT_EQ(fs::file_size("/proc/version"), 0u);
  EXPECT_EQ(get_md5("/proc/version"), get_md5_bytes(contents));
}
#endif

TEST_F(DigestOfFile, of_an_empty_file_is_the_digest_of_empty_input) {
  dir.write("empty", "");
  EXPECT_EQ(get_md5(path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
}

#ifndef _WIN32
// Windows programs under Wine make no links; host_link_test judges the
// links that the build machine makes.
TEST_F(DigestOfFile, follows_a_link_to_a_file) {
  dir.write("target", "abc");
  fs::create_symlink("target", dir.file("link"));
  EXPECT_EQ(get_md5(path("link")), "900150983cd24fb0d6963f7d28e17f72");
}

#endif

TEST_F(DigestOfFile, of_a_file_with_a_non_ascii_name) {
  dir.write("d\xc3\xa9j\xc3\xa0 vu.txt", "abc");
  EXPECT_EQ(get_md5(path("d\xc3\xa9j\xc3\xa0 vu.txt")), "900150983cd24fb0d6963f7d28e17f72");
}

#ifdef _WIN32
TEST_F(DigestOfFile, is_nothing_where_there_is_nothing_to_digest) {
  fs::create_directory(dir.file("folder"));
  for (const char* rel : {"missing", "missing_folder/file", "folder"}) {
    EXPECT_EQ(get_md5(path(rel)), std::nullopt) << rel;
  }
  EXPECT_EQ(get_md5(""), std::nullopt);
  dir.write("neighbour", "");
  EXPECT_EQ(get_md5(path("neighbour") + std::string(1, '\0') + "x"), std::nullopt);
}

TEST_F(DigestOfFile, is_nothing_while_another_process_holds_the_file_exclusively) {
  dir.write("locked.dat", "abc");
  // No sharing at all: as a running program may hold its own files.
  const HANDLE held = ::CreateFileW(dir.file("locked.dat").wstring().c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(get_md5(path("locked.dat")), std::nullopt);
  ::CloseHandle(held);
  EXPECT_EQ(get_md5(path("locked.dat")), "900150983cd24fb0d6963f7d28e17f72");
}
#else
TEST_F(DigestOfFile, is_nothing_where_there_is_nothing_to_digest) {
  fs::create_directory(dir.file("folder"));
  fs::create_symlink("missing", dir.file("dangling"));
  fs::create_symlink("folder", dir.file("folder_link"));
  fs::create_symlink("loop_b", dir.file("loop_a"));
  fs::create_symlink("loop_a", dir.file("loop_b"));
  // A named pipe without a writer would hold a reader for good.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  fs::create_symlink("pipe", dir.file("pipe_link"));
  // A device gives bytes without end.
  fs::create_symlink("/dev/zero", dir.file("device_link"));
  dir.write("unreadable", "secret");
  fs::permissions(dir.file("unreadable"), fs::perms::none);

  for (const char* rel : {"missing", "missing_folder/file", "dangling", "folder", "folder_link", "loop_a",
                          "pipe", "pipe_link", "device_link"}) {
    EXPECT_EQ(get_md5(path(rel)), std::nullopt) << rel;
  }
  // Read permission is checked in a child without the superuser's rights.
  const std::string unreadable = path("unreadable");
  EXPECT_EQ(test::in_unprivileged_child([&] { return get_md5(unreadable).value_or("no digest"); }),
            "no digest");
  EXPECT_EQ(get_md5(""), std::nullopt);
  // The system would cut such a name short at the zero byte and digest the
  // file before it in its place.
  dir.write("neighbour", "");
  EXPECT_EQ(get_md5(path("neighbour") + std::string(1, '\0') + "x"), std::nullopt);
}
#endif

}  // namespace
}  // namespace updater
