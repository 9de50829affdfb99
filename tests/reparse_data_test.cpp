#include "platform/reparse_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace updater::platform {
namespace {

using Bytes = std::vector<unsigned char>;

void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<unsigned char>(v & 0xFF);
  b.at(at + 1) = static_cast<unsigned char>(v >> 8);
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  put_u16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put_u16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// Reparse data as the file system lays it out, little-endian.
struct Layout {
  std::uint32_t tag = reparse_tag_symlink;
  std::uint32_t flags = 0;  // symbolic links only
  std::u16string substitute;
  std::u16string print;
  bool print_first = false;  // the order in which the names are stored
  bool terminators = false;  // a NUL after each name, outside its length
};

Bytes build(const Layout& l) {
  const std::size_t path_buffer = l.tag == reparse_tag_symlink ? 20 : 16;
  Bytes names;
  auto add = [&](const std::u16string& s) {
    const std::size_t offset = names.size();
    for (char16_t c : s) {
      names.push_back(static_cast<unsigned char>(c & 0xFF));
      names.push_back(static_cast<unsigned char>(c >> 8));
    }
    if (l.terminators) names.insert(names.end(), {0, 0});
    return offset;
  };
  std::size_t print_offset = 0;
  std::size_t substitute_offset = 0;
  if (l.print_first) {
    print_offset = add(l.print);
    substitute_offset = add(l.substitute);
  } else {
    substitute_offset = add(l.substitute);
    print_offset = add(l.print);
  }
  Bytes b(path_buffer, 0);
  b.insert(b.end(), names.begin(), names.end());
  put_u32(b, 0, l.tag);
  put_u16(b, 4, static_cast<std::uint16_t>(b.size() - 8));
  put_u16(b, 8, static_cast<std::uint16_t>(substitute_offset));
  put_u16(b, 10, static_cast<std::uint16_t>(l.substitute.size() * 2));
  put_u16(b, 12, static_cast<std::uint16_t>(print_offset));
  put_u16(b, 14, static_cast<std::uint16_t>(l.print.size() * 2));
  if (l.tag == reparse_tag_symlink) put_u32(b, 16, l.flags);
  return b;
}

// Parses a copy of `bytes` in a block of exactly their size, so that a read
// past the end is caught by the address sanitizer.
std::optional<ReparseTarget> parse(const Bytes& bytes) {
  if (bytes.empty()) return parse_reparse_data(nullptr, 0);
  std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  return parse_reparse_data(exact.get(), bytes.size());
}

const Layout absolute_link{reparse_tag_symlink, 0, u"\\??\\C:\\Games\\Data", u"C:\\Games\\Data"};
const Layout relative_link{reparse_tag_symlink, symlink_flag_relative, u"..\\Shared\\Data",
                           u"..\\Shared\\Data"};
const Layout junction{reparse_tag_mount_point, 0,     u"\\??\\C:\\Games\\Data\\",
                      u"C:\\Games\\Data",      false, true};

struct Link {
  const char* name;
  Layout layout;
  ReparseKind kind;
  bool relative;
  std::u16string target;
  std::string utf8_target;
};

// Rows show by name in test listings rather than as a dump of their bytes.
void PrintTo(const Link& row, std::ostream* out) { *out << row.name; }

class StoredLinks : public ::testing::TestWithParam<Link> {};

TEST_P(StoredLinks, give_the_name_that_the_system_follows) {
  const Link& link = GetParam();
  std::optional<ReparseTarget> parsed = parse(build(link.layout));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, link.kind);
  EXPECT_EQ(parsed->relative, link.relative);
  EXPECT_EQ(parsed->target, link.target);
  EXPECT_EQ(utf8_from_utf16(parsed->target), link.utf8_target);
}

TEST_P(StoredLinks, give_nothing_when_cut_short_anywhere) {
  const Bytes whole = build(GetParam().layout);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(parse(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size))).has_value())
        << size << " of " << whole.size() << " bytes";
  }
}

TEST_P(StoredLinks, are_read_the_same_at_any_alignment) {
  const Bytes whole = build(GetParam().layout);
  const std::optional<ReparseTarget> aligned = parse(whole);
  ASSERT_TRUE(aligned.has_value());
  Bytes shifted(whole.size() + 1, 0xEE);
  std::copy(whole.begin(), whole.end(), shifted.begin() + 1);
  const std::optional<ReparseTarget> odd = parse_reparse_data(shifted.data() + 1, whole.size());
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->target, aligned->target);
  EXPECT_EQ(odd->relative, aligned->relative);
}

Layout with(Layout l, const std::function<void(Layout&)>& change) {
  change(l);
  return l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredLinks,
    ::testing::Values(
        Link{"absolute_symbolic_link", absolute_link, ReparseKind::SymbolicLink, false,
             u"\\\\?\\C:\\Games\\Data", "\\\\?\\C:\\Games\\Data"},
        Link{"absolute_symbolic_link_print_name_first",
             with(absolute_link, [](Layout& l) { l.print_first = true; }), ReparseKind::SymbolicLink, false,
             u"\\\\?\\C:\\Games\\Data", "\\\\?\\C:\\Games\\Data"},
        Link{"absolute_symbolic_link_other_flag_bits",
             with(absolute_link, [](Layout& l) { l.flags = 0xFFFE; }), ReparseKind::SymbolicLink, false,
             u"\\\\?\\C:\\Games\\Data", "\\\\?\\C:\\Games\\Data"},
        Link{"symbolic_link_to_a_share",
             with(absolute_link,
                  [](Layout& l) {
                    l.substitute = u"\\??\\UNC\\server\\share\\Data";
                    l.print = u"\\\\server\\share\\Data";
                  }),
             ReparseKind::SymbolicLink, false, u"\\\\?\\UNC\\server\\share\\Data",
             "\\\\?\\UNC\\server\\share\\Data"},
        Link{"relative_symbolic_link", relative_link, ReparseKind::SymbolicLink, true, u"..\\Shared\\Data",
             "..\\Shared\\Data"},
        Link{"relative_symbolic_link_without_print_name",
             with(relative_link, [](Layout& l) { l.print.clear(); }), ReparseKind::SymbolicLink, true,
             u"..\\Shared\\Data", "..\\Shared\\Data"},
        Link{"relative_symbolic_link_with_terminators",
             with(relative_link, [](Layout& l) { l.terminators = true; }), ReparseKind::SymbolicLink, true,
             u"..\\Shared\\Data", "..\\Shared\\Data"},
        Link{"junction", junction, ReparseKind::Junction, false, u"\\\\?\\C:\\Games\\Data\\",
             "\\\\?\\C:\\Games\\Data\\"},
        Link{"junction_without_terminators", with(junction, [](Layout& l) { l.terminators = false; }),
             ReparseKind::Junction, false, u"\\\\?\\C:\\Games\\Data\\", "\\\\?\\C:\\Games\\Data\\"},
        Link{"junction_to_a_volume",
             with(junction,
                  [](Layout& l) {
                    l.substitute = u"\\??\\Volume{5b3e1c2a-9d4f-4e6b-8a71-0c2d3e4f5a6b}\\";
                    l.print.clear();
                  }),
             ReparseKind::Junction, false, u"\\\\?\\Volume{5b3e1c2a-9d4f-4e6b-8a71-0c2d3e4f5a6b}\\",
             "\\\\?\\Volume{5b3e1c2a-9d4f-4e6b-8a71-0c2d3e4f5a6b}\\"},
        // A print name that says something else must not move the link:
        // opening it leads where the substitute name says.
        Link{"junction_print_name_elsewhere",
             with(junction,
                  [](Layout& l) {
                    l.substitute = u"\\??\\D:\\Outside";
                    l.print = u"C:\\Games\\Inside";
                  }),
             ReparseKind::Junction, false, u"\\\\?\\D:\\Outside", "\\\\?\\D:\\Outside"},
        Link{"junction_beyond_ascii",
             with(junction,
                  [](Layout& l) {
                    l.substitute = u"\\??\\C:\\Spiele\\Gr\u00F6\u00DFe\\\u30C7\u30FC\u30BF\\\U0001F3AE";
                    l.print = u"C:\\Spiele\\Gr\u00F6\u00DFe\\\u30C7\u30FC\u30BF\\\U0001F3AE";
                  }),
             ReparseKind::Junction, false,
             u"\\\\?\\C:\\Spiele\\Gr\u00F6\u00DFe\\\u30C7\u30FC\u30BF\\\U0001F3AE",
             "\\\\?\\C:\\Spiele\\Gr\xC3\xB6\xC3\x9F"
             "e\\\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF\\\xF0\x9F\x8E\xAE"},
        Link{"relative_symbolic_link_beyond_ascii",
             with(relative_link,
                  [](Layout& l) {
                    l.substitute = u"donn\u00E9es\\\u0436";
                    l.print = l.substitute;
                  }),
             ReparseKind::SymbolicLink, true, u"donn\u00E9es\\\u0436",
             "donn\xC3\xA9"
             "es\\\xD0\xB6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReparseData, bytes_after_the_tags_data_are_not_read_as_names) {
  // The file system hands the data back in a larger buffer: what follows the
  // declared length is no part of it.
  Bytes larger = build(junction);
  larger.resize(16 * 1024, 0xAB);
  std::optional<ReparseTarget> parsed = parse(larger);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->target, u"\\\\?\\C:\\Games\\Data\\");
}

struct Malformed {
  const char* name;
  Bytes bytes;
};

Bytes spoiled(const Layout& l, const std::function<void(Bytes&)>& spoil) {
  Bytes b = build(l);
  spoil(b);
  return b;
}

void PrintTo(const Malformed& row, std::ostream* out) { *out << row.name; }

class MalformedData : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedData, gives_nothing) { EXPECT_FALSE(parse(GetParam().bytes).has_value()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedData,
    ::testing::Values(
        Malformed{"empty", {}},
        Malformed{"shorter_than_the_header", {0x0C, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x00}},
        Malformed{"symbolic_link_header_alone", {0x0C, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00}},
        Malformed{"junction_header_alone", {0x03, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00}},
        Malformed{"symbolic_link_cut_in_its_flags", spoiled(absolute_link,
                                                            [](Bytes& b) {
                                                              b.resize(18);
                                                              put_u16(b, 4, 10);
                                                            })},
        Malformed{"junction_cut_in_its_name_fields", spoiled(junction,
                                                             [](Bytes& b) {
                                                               b.resize(14);
                                                               put_u16(b, 4, 6);
                                                             })},
        Malformed{"data_length_past_the_end", spoiled(junction, [](Bytes& b) { put_u16(b, 4, 0xFFFF); })},
        Malformed{
            "data_length_one_past_the_end",
            spoiled(junction, [](Bytes& b) { put_u16(b, 4, static_cast<std::uint16_t>(b.size() - 7)); })},
        Malformed{"substitute_name_past_the_end",
                  spoiled(absolute_link,
                          [](Bytes& b) { put_u16(b, 10, static_cast<std::uint16_t>(b.size() - 20 + 2)); })},
        Malformed{
            "print_name_past_the_end",
            spoiled(absolute_link, [](Bytes& b) { put_u16(b, 12, static_cast<std::uint16_t>(b.size())); })},
        Malformed{"name_past_the_data_length_within_the_buffer", spoiled(junction,
                                                                         [](Bytes& b) {
                                                                           put_u16(b, 4, 8);
                                                                           b.resize(b.size() + 64, 0x41);
                                                                         })},
        Malformed{"substitute_name_odd_length", spoiled(junction, [](Bytes& b) { put_u16(b, 10, 35); })},
        Malformed{"print_name_odd_length", spoiled(absolute_link, [](Bytes& b) { put_u16(b, 14, 25); })},
        Malformed{"offset_and_length_largest", spoiled(junction,
                                                       [](Bytes& b) {
                                                         put_u16(b, 8, 0xFFFF);
                                                         put_u16(b, 10, 0xFFFE);
                                                       })},
        // Summed in 16 bits the two would wrap to 2 and seem to fit.
        Malformed{"offset_and_length_wrapping_in_sixteen_bits", spoiled(absolute_link,
                                                                        [](Bytes& b) {
                                                                          put_u16(b, 12, 0xFFFE);
                                                                          put_u16(b, 14, 0x0004);
                                                                        })},
        Malformed{"unknown_tag", spoiled(junction, [](Bytes& b) { put_u32(b, 0, 0x8000001B); })},
        Malformed{"tag_in_the_wrong_byte_order",
                  spoiled(junction, [](Bytes& b) { put_u32(b, 0, 0x030000A0); })},
        Malformed{"relative_link_without_target",
                  build(with(relative_link, [](Layout& l) { l.substitute.clear(); }))},
        Malformed{"absolute_link_to_a_device_path",
                  build(with(absolute_link,
                             [](Layout& l) { l.substitute = u"\\Device\\HarddiskVolume2\\Games"; }))},
        Malformed{"junction_to_the_prefix_alone",
                  build(with(junction, [](Layout& l) { l.substitute = u"\\??\\"; }))},
        Malformed{"junction_only_a_print_name",
                  build(with(junction, [](Layout& l) { l.substitute.clear(); }))}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf16Text {
  const char* name;
  std::u16string text;
  std::optional<std::string> utf8;
};

void PrintTo(const Utf16Text& row, std::ostream* out) { *out << row.name; }

class Utf16Texts : public ::testing::TestWithParam<Utf16Text> {};

TEST_P(Utf16Texts, become_utf8_when_well_formed) {
  EXPECT_EQ(utf8_from_utf16(GetParam().text), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16Texts,
    ::testing::Values(Utf16Text{"empty", u"", ""}, Utf16Text{"ascii", u"C:\\Games", "C:\\Games"},
                      Utf16Text{"nul_kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
                      Utf16Text{"two_bytes", u"\u00E9\u07FF", "\xC3\xA9\xDF\xBF"},
                      Utf16Text{"three_bytes", u"\u0800\uFFFF", "\xE0\xA0\x80\xEF\xBF\xBF"},
                      Utf16Text{"surrogate_pair", u"\U0001F3AE\U0010FFFF",
                                "\xF0\x9F\x8E\xAE\xF4\x8F\xBF\xBF"},
                      Utf16Text{"lone_high_surrogate_at_end", u"a\xD83C", std::nullopt},
                      Utf16Text{"high_surrogate_before_other",
                                u"\xD83C"
                                u"a",
                                std::nullopt},
                      Utf16Text{"lone_low_surrogate",
                                u"\xDF8E"
                                u"a",
                                std::nullopt},
                      Utf16Text{"two_high_surrogates", u"\xD83C\xD83C", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReparseData, a_name_with_a_lone_surrogate_is_kept_as_stored) {
  // Windows names need not be well-formed UTF-16: the link is still read,
  // only its UTF-8 form is missing.
  std::optional<ReparseTarget> parsed =
      parse(build(with(junction, [](Layout& l) { l.substitute = u"\\??\\C:\\x\xD800y"; })));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->target, u"\\\\?\\C:\\x\xD800y");
  EXPECT_EQ(utf8_from_utf16(parsed->target), std::nullopt);
}

}  // namespace
}  // namespace updater::platform
