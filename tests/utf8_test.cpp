#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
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

#ifdef _WIN32
struct WideCase {
  const char* name;
  std::string utf8;
  std::optional<std::wstring> strict;  // nothing where the text is not well-formed
  std::wstring replacing;
};

class WideTexts : public testing::TestWithParam<WideCase> {};

TEST_P(WideTexts, are_converted_strictly_for_names_and_with_replacement_for_shown_text) {
  const WideCase& c = GetParam();
  EXPECT_EQ(utf16_from_utf8(c.utf8), c.strict);
  EXPECT_EQ(utf16_from_utf8_replacing(c.utf8), c.replacing);
  if (c.strict) {
    EXPECT_EQ(utf8_from_utf16(*c.strict), c.utf8);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WideTexts,
                         testing::Values(WideCase{"empty", "", std::wstring(), L""},
                                         WideCase{"ascii", "game.exe", L"game.exe", L"game.exe"},
                                         WideCase{"accented", "caf\xC3\xA9", L"caf\u00E9", L"caf\u00E9"},
                                         WideCase{"beyond_the_basic_plane", "\xF0\x9F\x8E\xAE", L"\U0001F3AE",
                                                  L"\U0001F3AE"},
                                         WideCase{"zero_byte_inside", std::string("a\0b", 3),
                                                  std::wstring(L"a\0b", 3), std::wstring(L"a\0b", 3)},
                                         WideCase{"ill_formed",
                                                  "a\xFF"
                                                  "b",
                                                  std::nullopt, L"a\uFFFDb"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WideText, an_unpaired_surrogate_becomes_the_replacement_character) {
  EXPECT_EQ(utf8_from_utf16(std::wstring(L"a") + wchar_t(0xD800) + L"b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_from_utf16(L""), "");
}
#endif

}  // namespace
}  // namespace updater::platform
