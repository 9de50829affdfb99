#include "trust/signature.hpp"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(decode_hex_test, pairs_and_space) {
  EXPECT_EQ(decode_hex("0aFf"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(decode_hex(" 0a ff\r\n"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_FALSE(decode_hex("0 a"));
  EXPECT_FALSE(decode_hex("0x0a"));
  EXPECT_FALSE(decode_hex("abc"));
  EXPECT_EQ(decode_hex("  "), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace updater
