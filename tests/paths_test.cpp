#include "platform/paths.hpp"

#include <gtest/gtest.h>

namespace updater::platform {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(NormalizePath, posix_rules) {
  const Case cases[] = {
      {"system/orvanel.exe", "system/orvanel.exe"},
      {"system//./orvanel.exe", "system/orvanel.exe"},
      {"a/b/../c", "a/c"},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"a/", "a"},
      {"", "."},
      {"./", "."},
      {"a\\b", "a\\b"},
      {"///a//b", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path_posix(c.input), c.expected) << c.input;
}

TEST(NormalizePath, windows_rules) {
  const Case cases[] = {
      {"system/orvanel.exe", "system\\orvanel.exe"},
      {"system//./orvanel.exe", "system\\orvanel.exe"},
      {"a\\b\\..\\c", "a\\c"},
      {"..\\a", "..\\a"},
      {"C:/Games//x", "C:\\Games\\x"},
      {"C:\\..\\x", "C:\\x"},
      {"a/", "a"},
      {"", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path_windows(c.input), c.expected) << c.input;
}

struct JoinCase {
  const char* base;
  const char* part;
  const char* expected;
};

TEST(JoinPath, posix_rules) {
  const JoinCase cases[] = {
      {"/games/orvanel", "system/orvanel.exe", "/games/orvanel/system/orvanel.exe"},
      {"/games/orvanel/", "updater.ini", "/games/orvanel/updater.ini"},
      {"/games/orvanel", "/opt/game", "/opt/game"},
      {"/games/orvanel", "../x", "/games/orvanel/../x"},
  };
  for (const JoinCase& c : cases) EXPECT_EQ(join_path_posix(c.base, c.part), c.expected) << c.part;
}

TEST(JoinPath, windows_rules) {
  const JoinCase cases[] = {
      {"C:\\Games\\Orvanel", "system\\orvanel.exe", "C:\\Games\\Orvanel\\system\\orvanel.exe"},
      {"C:\\Games\\Orvanel\\", "updater.ini", "C:\\Games\\Orvanel\\updater.ini"},
      {"C:\\Games\\Orvanel", "D:\\other\\game.exe", "D:\\other\\game.exe"},
      {"C:\\Games\\Orvanel", "\\other\\game.exe", "C:\\other\\game.exe"},
      {"\\\\server\\share\\Orvanel", "\\x.exe", "\\\\server\\share\\x.exe"},
      {"C:\\Games", "..\\x", "C:\\Games\\..\\x"},
  };
  for (const JoinCase& c : cases) EXPECT_EQ(join_path_windows(c.base, c.part), c.expected) << c.part;
}

TEST(ParentPath, posix_rules) {
  const Case cases[] = {
      {"/games/orvanel/updater", "/games/orvanel"},
      {"/updater", "/"},
      {"/games//updater", "/games"},
      {"updater", ""},
      {"dir/updater", "dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_path_posix(c.input), c.expected) << c.input;
}

TEST(ParentPath, windows_rules) {
  // A drive's root keeps its separator: "C:" alone names the drive's
  // current folder, somewhere else entirely.
  const Case cases[] = {
      {"C:\\Games\\Orvanel\\updater.exe", "C:\\Games\\Orvanel"},
      {"C:\\updater.exe", "C:\\"},
      {"C:/updater.exe", "C:/"},
      {"C:\\Games\\\\updater.exe", "C:\\Games"},
      {"C:updater.exe", "C:"},
      {"\\\\server\\share\\updater.exe", "\\\\server\\share\\"},
      {"\\\\server\\share\\Orvanel\\updater.exe", "\\\\server\\share\\Orvanel"},
      {"\\updater.exe", "\\"},
      {"updater.exe", ""},
      {"dir/updater.exe", "dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_path_windows(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace updater::platform
