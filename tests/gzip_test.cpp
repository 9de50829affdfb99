#include "engine/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/deflate.hpp"
#include "tests/support/throws.hpp"

namespace updater {
namespace {

using test::raw_deflate;

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// One gzip member, built field by field so that each field can be made wrong.
struct Member {
  explicit Member(std::string data) : payload(std::move(data)) {}
  Member& with_method(unsigned char m) { return method = m, *this; }
  Member& with_flags(unsigned char f) { return flags = f, *this; }
  Member& with_extra(std::string e) { return extra = std::move(e), *this; }
  Member& with_name(std::string n) { return name = std::move(n), *this; }
  Member& with_comment(std::string c) { return comment = std::move(c), *this; }
  Member& with_header_crc(std::uint16_t h) { return header_crc = h, *this; }
  Member& with_crc(std::uint32_t c) { return crc = c, *this; }
  Member& with_length(std::uint32_t l) { return length = l, *this; }

  std::string payload;
  unsigned char method = 8;
  unsigned char flags = 0;  // the optional fields below set their own bits
  std::optional<std::string> extra;
  std::optional<std::string> name;
  std::optional<std::string> comment;
  std::optional<std::uint16_t> header_crc;
  std::optional<std::uint32_t> crc;     // the right one when absent
  std::optional<std::uint32_t> length;  // the right one when absent

  std::string bytes() const {
    std::string out = "\x1f\x8b";
    out.push_back(static_cast<char>(method));
    unsigned char all_flags = flags;
    if (extra) all_flags |= 0x04;
    if (name) all_flags |= 0x08;
    if (comment) all_flags |= 0x10;
    if (header_crc) all_flags |= 0x02;
    out.push_back(static_cast<char>(all_flags));
    put_le(out, 0x5f5e0f00, 4);  // modification time
    out.push_back('\0');         // extra flags
    out.push_back('\x03');       // operating system
    if (extra) {
      put_le(out, static_cast<std::uint32_t>(extra->size()), 2);
      out += *extra;
    }
    if (name) out += *name + '\0';
    if (comment) out += *comment + '\0';
    if (header_crc) put_le(out, *header_crc, 2);
    out += raw_deflate(payload);
    const auto right_crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    put_le(out, crc.value_or(right_crc), 4);
    put_le(out, length.value_or(static_cast<std::uint32_t>(payload.size())), 4);
    return out;
  }
};

std::string member(const std::string& payload) { return Member(payload).bytes(); }

constexpr std::size_t roomy = 1 << 20;

// Decodes `input` as a body that arrives in pieces of `piece` bytes.
std::string gunzip_in_pieces(std::string_view input, std::size_t limit, std::size_t piece) {
  std::string output;
  ByteBuffer room;
  GzipDecoder decoder(limit, room, [&](std::string_view made) { output += made; });
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (!decoder.feed(input.substr(at, piece))) return output;
  }
  decoder.finish();
  return output;
}

// The sizes in which a body may arrive: a byte at a time cuts every header
// field, trailer and padding run at every place.
constexpr std::size_t piece_sizes[] = {1, 2, 7, 4096, 1 << 20};

struct Accepted {
  const char* name;
  std::string input;
  std::string output;
};

class GzipAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(GzipAccepts, decodes_to_the_joined_output) {
  EXPECT_EQ(gunzip(GetParam().input, roomy), GetParam().output);
}

TEST_P(GzipAccepts, decodes_the_same_from_pieces_of_any_size) {
  for (const std::size_t piece : piece_sizes)
    EXPECT_EQ(gunzip_in_pieces(GetParam().input, roomy, piece), GetParam().output) << piece;
}

const std::string text = "The quick brown fox jumps over the lazy dog. 0123456789\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, GzipAccepts,
    testing::Values(
        Accepted{"empty_input", "", ""}, Accepted{"one_member", member(text), text},
        Accepted{"member_of_empty_data", member(""), ""},
        Accepted{"two_members_joined", member("first|") + member("second"), "first|second"},
        Accepted{"three_members_one_empty", member("a") + member("") + member("b"), "ab"},
        Accepted{"zero_padding_after_member", member(text) + std::string(37, '\0'), text},
        Accepted{"zero_padding_between_members", member("x") + std::string(5, '\0') + member("y"), "xy"},
        Accepted{"extra_field_skipped", Member(text).with_extra(std::string("AB\x04\0data", 8)).bytes(),
                 text},
        Accepted{"empty_extra_field", Member(text).with_extra(std::string()).bytes(), text},
        Accepted{"file_name_skipped", Member(text).with_name("archive.bin").bytes(), text},
        Accepted{"comment_skipped", Member(text).with_comment("made by hand").bytes(), text},
        Accepted{"wrong_header_crc_not_verified", Member(text).with_header_crc(0xdead).bytes(), text},
        Accepted{
            "all_optional_fields",
            Member(text).with_extra("xyz").with_name("n").with_comment("c").with_header_crc(0x1234).bytes(),
            text},
        Accepted{"text_flag_ignored", Member(text).with_flags(0x01).bytes(), text},
        Accepted{"reserved_flag_bits_ignored", Member(text).with_flags(0xe0).bytes(), text},
        Accepted{"large_repetitive_member", member(std::string(300000, 'q')), std::string(300000, 'q')}),
    [](const testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

struct Refused {
  std::string name;
  std::string input;
  std::string message;
};

const std::string not_gzip = "not gzip data";
const std::string ends_early = "gzip data ends early";

class GzipRefuses : public testing::TestWithParam<Refused> {};

TEST_P(GzipRefuses, with_a_gzip_error) {
  EXPECT_TRUE(test::throws<GzipError>([] { gunzip(GetParam().input, roomy); }, GetParam().message));
}

TEST_P(GzipRefuses, with_the_same_error_from_pieces_of_any_size) {
  for (const std::size_t piece : piece_sizes) {
    EXPECT_TRUE(test::throws<GzipError>([&] { gunzip_in_pieces(GetParam().input, roomy, piece); },
                                        GetParam().message))
        << piece;
  }
}

const std::string whole = Member(text)
                              .with_extra("extra")
                              .with_name("name")
                              .with_comment("comment")
                              .with_header_crc(0x0101)
                              .bytes();
// Offsets inside `whole`: 10 fixed bytes, 2 + 5 extra, 5 name, 8 comment, 2 header CRC.
constexpr std::size_t header_end = 10 + 7 + 5 + 8 + 2;

std::vector<Refused> refused_cases() {
  std::vector<Refused> cases = {
      {"leading_zero_byte", std::string(1, '\0') + member(text), not_gzip},
      {"only_zero_bytes", std::string(4, '\0'), not_gzip},
      {"stray_byte_after_member", member(text) + "\x01", not_gzip},
      {"stray_byte_after_padding", member(text) + std::string(3, '\0') + "Z", not_gzip},
      {"garbage_after_member", member(text) + "not gzip at all", not_gzip},
      {"wrong_crc", Member(text).with_crc(0x12345678u).bytes(), "gzip CRC-32 mismatch"},
      {"wrong_length", Member(text).with_length(static_cast<std::uint32_t>(text.size() + 1)).bytes(),
       "gzip length mismatch"},
      {"wrong_crc_in_second_member", member("a") + Member("b").with_crc(0u).bytes(), "gzip CRC-32 mismatch"},
      {"method_other_than_deflate", Member(text).with_method(7).bytes(),
       "unsupported gzip compression method"},
      {"wrong_magic", "\x1f\x8c" + member(text).substr(2), not_gzip},
      {"not_gzip", "hello world, this is plain text", not_gzip},
      {"invalid_deflate_data",
       member(text).substr(0, 10) + std::string("\xff\xff\xff\xff\xff\xff", 6) +
           member(text).substr(member(text).size() - 8),
       "invalid deflate data"},
  };
  // Every cut of a complete member fails: inside the header, inside its
  // optional fields, inside the deflate data and inside the trailer.
  for (const std::size_t cut :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{9}, std::size_t{11}, std::size_t{14},
        std::size_t{20}, std::size_t{27}, header_end - 1, header_end, header_end + 3, whole.size() - 8,
        whole.size() - 5, whole.size() - 1}) {
    cases.push_back({"cut_at_" + std::to_string(cut), whole.substr(0, cut), ends_early});
  }
  cases.push_back({"second_member_cut_in_header", member("a") + member("b").substr(0, 6), ends_early});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, GzipRefuses, testing::ValuesIn(refused_cases()),
                         [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

TEST(GzipLimit, output_of_exactly_the_limit_is_decoded_whole) {
  const std::string data(5000, 'L');
  EXPECT_EQ(gunzip(member(data), data.size()), data);
}

TEST(GzipLimit, output_one_byte_over_the_limit_stops_at_limit_plus_one) {
  const std::string data(5001, 'L');
  EXPECT_EQ(gunzip(member(data), 5000), data.substr(0, 5001));
}

TEST(GzipLimit, the_limit_counts_across_members) {
  EXPECT_EQ(gunzip(member("abc") + member("defg"), 5), "abcdef");
}

TEST(GzipLimit, input_after_the_limit_is_not_examined) {
  // The trailer is wrong and garbage follows, but decoding stops before either.
  const std::string input = Member(std::string(100, 'z')).with_crc(0u).bytes() + "\x07garbage";
  EXPECT_EQ(gunzip(input, 10), std::string(11, 'z'));
}

TEST(GzipLimit, a_member_that_ends_one_past_the_limit_is_not_examined_further) {
  // Its output reaches the limit plus one just as its deflate data ends: the
  // wrong trailer and the garbage after it are never read.
  EXPECT_EQ(gunzip(Member(std::string(11, 'z')).with_crc(0u).bytes(), 10), std::string(11, 'z'));
  EXPECT_EQ(gunzip(member(std::string(11, 'z')) + "\x07garbage", 10), std::string(11, 'z'));
  EXPECT_EQ(gunzip(member("abc") + member("defghijk") + "\x07garbage", 10), "abcdefghijk");
}

TEST(GzipLimit, a_bomb_stops_at_limit_plus_one) {
  // A few kilobytes that would inflate to 64 MiB.
  const std::string bomb = member(std::string(std::size_t{64} << 20, '\0'));
  ASSERT_LT(bomb.size(), 128u * 1024);
  const std::size_t limit = 1 << 20;
  const std::string output = gunzip(bomb, limit);
  EXPECT_EQ(output.size(), limit + 1);
  EXPECT_EQ(output.find_first_not_of('\0'), std::string::npos);
}

TEST(GzipLimit, a_zero_limit_takes_one_byte_of_output) {
  EXPECT_EQ(gunzip(member("xy"), 0), "x");
  EXPECT_EQ(gunzip(member(""), 0), "");
}

// The limit holds the same for a body in pieces: decoding stops at the limit
// plus one, and nothing after that is looked at.
TEST(GzipLimit, holds_the_same_for_a_body_in_pieces) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    std::string output;
  };
  const Case cases[] = {
      {"exactly_the_limit", member(std::string(5000, 'L')), 5000, std::string(5000, 'L')},
      {"one_over", member(std::string(5001, 'L')), 5000, std::string(5001, 'L')},
      {"across_members", member("abc") + member("defg"), 5, "abcdef"},
      {"wrong_trailer_after_the_limit", Member(std::string(100, 'z')).with_crc(0u).bytes() + "\x07garbage",
       10, std::string(11, 'z')},
      {"member_ends_one_past", member("abc") + member("defghijk") + "\x07garbage", 10, "abcdefghijk"},
      {"zero_limit", member("xy"), 0, "x"},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : piece_sizes)
      EXPECT_EQ(gunzip_in_pieces(c.input, c.limit, piece), c.output) << c.name << ", pieces of " << piece;
  }
}

TEST(GzipDecoder, holds_one_piece_of_output_at_a_time_whatever_the_size) {
  // 64 MiB out of a few kilobytes, then an endless run of garbage that is
  // never looked at once the limit is passed.
  const std::string bomb = member(std::string(std::size_t{64} << 20, '\0'));
  ByteBuffer room;
  std::uint64_t seen = 0;
  std::size_t largest = 0;
  GzipDecoder decoder((std::size_t{32} << 20), room, [&](std::string_view piece) {
    seen += piece.size();
    largest = std::max(largest, piece.size());
  });
  bool going = true;
  for (std::size_t at = 0; going && at < bomb.size(); at += 1000) going = decoder.feed(bomb.substr(at, 1000));
  EXPECT_FALSE(going);
  EXPECT_FALSE(decoder.feed("garbage, never read"));
  EXPECT_NO_THROW(decoder.finish());
  EXPECT_TRUE(decoder.past_limit());
  EXPECT_EQ(seen, (std::uint64_t{32} << 20) + 1);
  EXPECT_EQ(decoder.output_size(), seen);
  EXPECT_LE(largest, 256u * 1024);
  EXPECT_LE(room.capacity(), 256u * 1024);
}

// Decoding into a buffer of the caller's: one inflation into room sized from
// the last trailer's length, grown where that length is not the whole truth.
class GzipInto : public testing::Test {
 protected:
  ByteBuffer output;
};

std::string varied(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>("abcdefgh"[(i * 2654435761u >> 7) % 8]);
  return data;
}

TEST_F(GzipInto, a_true_trailer_sizes_the_output_once) {
  const std::string data = varied(700000);
  gunzip_into(member(data), roomy, output);
  EXPECT_TRUE(output.view() == data);
  EXPECT_EQ(output.capacity(), data.size());
}

TEST_F(GzipInto, grows_when_the_last_trailer_tells_less_than_the_whole) {
  // Multiple members: the last trailer counts only its own member; zero
  // padding puts zero bytes where a trailer's length would be read.
  const std::string first = varied(500000);
  for (const std::string& input :
       {member(first) + member("b"), member(first) + member(""), member(first) + std::string(8, '\0')}) {
    gunzip_into(input, roomy, output);
    EXPECT_TRUE(output.view().substr(0, first.size()) == first);
    EXPECT_GE(output.size(), first.size());
    EXPECT_LE(output.size(), first.size() + 1);
  }
}

TEST_F(GzipInto, a_trailer_that_claims_too_much_reserves_no_more_than_the_input_could_hold) {
  const std::string input = Member("abc").with_length(0xffffffffu).bytes();
  EXPECT_TRUE(test::throws<GzipError>([&] { gunzip_into(input, std::size_t{1} << 30, output); },
                                      "gzip length mismatch"));
  EXPECT_LE(output.capacity(), input.size() * 1032);
  // Nor beyond the limit + 1; decoding then stops before the lying trailer.
  ByteBuffer bounded;
  gunzip_into(Member("abcdef").with_length(0xffffffffu).bytes(), 3, bounded);
  EXPECT_EQ(bounded.view(), "abcd");
  EXPECT_LE(bounded.capacity(), 4u);
}

TEST_F(GzipInto, stops_at_the_limit_plus_one_whatever_the_trailer_tells) {
  const std::string data = varied(5001);
  gunzip_into(member(data), 5000, output);
  EXPECT_TRUE(output.view() == data);
  EXPECT_LE(output.capacity(), 5001u);
}

TEST_F(GzipInto, an_earlier_output_is_replaced_and_its_room_reused) {
  gunzip_into(member(varied(400000)), roomy, output);
  const char* room = output.data();
  const std::size_t capacity = output.capacity();
  gunzip_into(member("short"), roomy, output);
  EXPECT_EQ(output.view(), "short");
  EXPECT_EQ(output.data(), room);
  EXPECT_EQ(output.capacity(), capacity);
}

TEST_F(GzipInto, every_piece_is_seen_once_in_order) {
  const std::string data = varied(3 << 20);
  std::string seen;
  std::size_t pieces = 0;
  gunzip_into(member(data.substr(0, 1 << 20)) + member(data.substr(1 << 20)), data.size(), output,
              [&](std::string_view piece) {
                seen += piece;
                ++pieces;
              });
  EXPECT_TRUE(seen == data);
  EXPECT_TRUE(output.view() == data);
  EXPECT_GT(pieces, 2u);
}

}  // namespace
}  // namespace updater
