#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace updater::platform {
namespace {

struct Sequence {
  const char* name;
  std::string bytes;
  std::size_t length;  // 0: no well-formed sequence starts here
  char32_t code_point;
};

class Utf8Sequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(Utf8Sequences, are_measured_and_decoded) {
  const Sequence& s = GetParam();
  EXPECT_EQ(utf8_sequence_length(s.bytes, 0), s.length);
  EXPECT_EQ(is_well_formed_utf8(s.bytes), s.length == s.bytes.size());
  if (s.length != 0) {
    EXPECT_EQ(decode_utf8_sequence(s.bytes, 0, s.length), s.code_point);
    std::string encoded;
    append_utf8(encoded, s.code_point);
    EXPECT_EQ(encoded, s.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Sequences,
                         ::testing::Values(Sequence{"ascii", "A", 1, U'A'},
                                           Sequence{"two_bytes", "\xC3\xA9", 2, U'\u00E9'},
                                           Sequence{"three_bytes", "\xE2\x80\xAF", 3, U'\u202F'},
                                           Sequence{"four_bytes", "\xF0\x9F\xAB\xA9", 4, U'\U0001FAE9'},
                                           Sequence{"largest", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
                                           Sequence{"byte_order_mark", "\xEF\xBB\xBF", 3, U'\uFEFF'},
                                           Sequence{"overlong_two", "\xC0\xAF", 0, 0},
                                           Sequence{"overlong_three", "\xE0\x80\xAF", 0, 0},
                                           Sequence{"overlong_four", "\xF0\x80\x80\xAF", 0, 0},
                                           Sequence{"surrogate", "\xED\xA0\x80", 0, 0},
                                           Sequence{"beyond_the_last_code_point", "\xF4\x90\x80\x80", 0, 0},
                                           Sequence{"lone_continuation", "\x80", 0, 0},
                                           Sequence{"cut_short", "\xE2\x80", 0, 0},
                                           Sequence{"bad_continuation", "\xC3\x41", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Text, ill_formed_bytes_are_dropped_and_the_rest_kept) {
  EXPECT_EQ(drop_ill_formed_utf8("a\xFF"
                                 "b\xC3\xA9\xE2\x80"
                                 "c\xED\xA0\x80"),
            "ab\xC3\xA9"
            "c");
  EXPECT_EQ(drop_ill_formed_utf8(""), "");
  EXPECT_TRUE(is_well_formed_utf8(""));
  EXPECT_FALSE(is_well_formed_utf8("ok\xC3"));
}

}  // namespace
}  // namespace updater::platform
