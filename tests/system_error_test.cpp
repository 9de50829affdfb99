#include "platform/system_error.hpp"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace updater::platform {
namespace {

#ifdef _WIN32
constexpr SystemErrorCode file_not_found = ERROR_FILE_NOT_FOUND;
constexpr SystemErrorCode access_denied = ERROR_ACCESS_DENIED;
// No message table of the system holds this code.
constexpr SystemErrorCode unknown_code = 0x2FFFFFFF;
#else
constexpr SystemErrorCode file_not_found = ENOENT;
constexpr SystemErrorCode access_denied = EACCES;
#endif

TEST(SystemErrorText, is_the_systems_own_words_without_line_end_or_full_stop) {
  for (const SystemErrorCode code : {file_not_found, access_denied}) {
    const std::string text = system_error_text(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
  EXPECT_NE(system_error_text(file_not_found), system_error_text(access_denied));
#ifndef _WIN32
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
#endif
}

#ifdef _WIN32
TEST(SystemErrorText, names_the_code_where_the_system_has_no_words) {
  EXPECT_EQ(system_error_text(unknown_code), "system error " + std::to_string(unknown_code));
}
#endif

}  // namespace
}  // namespace updater::platform
