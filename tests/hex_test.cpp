#include "platform/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace updater::platform {
namespace {

TEST(Hex, bytes_become_lowercase_pairs_and_come_back_from_either_case) {
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(to_hex(bytes), "00017f80abff");
  EXPECT_EQ(to_hex(""), "");
  EXPECT_EQ(from_hex("00017f80abff"), bytes);
  EXPECT_EQ(from_hex("00017F80ABFF"), bytes);
  EXPECT_EQ(from_hex(""), std::string());

  std::string out = "\\u";
  append_hex(out, 0x20ac, 4);
  EXPECT_EQ(out, "\\u20ac");
}

TEST(Hex, text_that_is_not_whole_pairs_of_digits_gives_nothing) {
  for (const char* text : {"0", "abc", "0g", "g0", " 00", "00 ", "0 0", "-1", "0x00"}) {
    EXPECT_EQ(from_hex(text), std::nullopt) << text;
  }
  EXPECT_EQ(from_hex(std::string("0\0", 2)), std::nullopt);
}

}  // namespace
}  // namespace updater::platform
