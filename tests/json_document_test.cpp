#include "config/json_document.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/throws.hpp"

namespace updater {
namespace {

using ordered_json = nlohmann::ordered_json;

std::vector<std::string> names_of(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// What the reader's own parse gives, member order and duplicates included,
// is what the documents must read as: the builder is only faster.
const std::string too_deep = "the document nests deeper than " + std::to_string(max_json_nesting) + " levels";

TEST(JsonDocument, reads_every_document_as_the_reader_itself_does) {
  const char* const documents[] = {
      R"({})",
      R"([])",
      R"({"b": 1, "a": 2, "c": 3})",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"x": {"hash": "h", "size": 5, "compressed": true, "hash": "later"}})",
      R"([1, -2, 18446744073709551615, 2.0, 1e3, "t", null, true, false, [], {}])",
      R"({"n": {"m": [{"k": [1, {"z": 0, "y": 1}]}]}})",
      R"("text")",
      R"(12)",
      R"({"é": "\u00e9", "": "empty name"})",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const ordered_json expected = ordered_json::parse(text);
    const ordered_json actual = parse_json_keeping_order(text);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(actual.dump(), expected.dump());
  }
}

// Past a few members the builder looks names up through an index: a name
// repeated there still keeps its first place and takes the later value.
TEST(JsonDocument, a_repeated_name_in_a_large_object_keeps_its_first_place) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"f" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("f3": "again", "f90": "and again", "last": 0})";

  const ordered_json document = parse_json_keeping_order(text);
  ASSERT_EQ(document.size(), 101u);
  const std::vector<std::string> names = names_of(document);
  EXPECT_EQ(names[3], "f3");
  EXPECT_EQ(names[90], "f90");
  EXPECT_EQ(names.back(), "last");
  EXPECT_EQ(document["f3"], "again");
  EXPECT_EQ(document["f90"], "and again");
  EXPECT_EQ(document, ordered_json::parse(text));
}

// Large objects, as a manifest of many files is: names repeated near and far
// from their first place, also while the index grows, objects nested inside
// large objects, and objects of many members inside an array.
TEST(JsonDocument, large_objects_read_as_the_reader_itself_does) {
  const auto entry = [](int i) {
    return "{\"hash\": \"" + std::to_string(i * 7919) + "\", \"size\": " + std::to_string(i) + "}";
  };
  std::string files = "{";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) files += ", ";
    // Every other name is new; the others repeat a name given before: most
    // the one before the newest, which the index took in last, some one
    // from up to a thousand members back.
    const int newest = i / 2;
    const int name = i % 2 == 0 ? newest : (i % 10 == 3 ? (i * 13) % newest : newest - 1);
    files += "\"d" + std::to_string(name % 7) + "/f" + std::to_string(name) + ".bin\": " + entry(i);
  }
  files += "}";

  std::string nested = "{";
  for (int i = 0; i < 200; ++i) {
    nested += "\"m" + std::to_string(i % 150) + "\": ";
    nested += i == 160 ? files : (i % 3 == 0 ? "[" + entry(i) + ", " + entry(i + 1) + "]" : entry(i));
    nested += ", ";
  }
  nested += "\"last\": 0}";

  std::string array = "[";
  for (int i = 0; i < 50; ++i) {
    array += i == 0 ? "{" : ", {";
    for (int j = 0; j < 40; ++j)
      array += (j == 0 ? "\"k" : ", \"k") + std::to_string((j * i) % 33) + "\": " + entry(j);
    array += "}";
  }
  array += "]";

  for (const std::string* text : {&files, &nested, &array}) {
    const ordered_json expected = ordered_json::parse(*text);
    const ordered_json actual = parse_json_keeping_order(*text);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(actual.dump(), expected.dump());
  }
}

TEST(JsonDocument, invalid_text_fails_with_the_readers_description) {
  const char* const documents[] = {"", "{", R"({"a" 1})", R"([1,])", "nul", R"({"a": 1} x)", "\"\\ud800\""};
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    // The reader's own description, as it words it.
    EXPECT_TRUE(test::throws_starting<std::invalid_argument>([&] { parse_json_keeping_order(text); },
                                                             "[json.exception.parse_error."));
  }
}

// A zero byte outside a string once ended the text for the reader, and
// whatever followed a complete value was never read.
TEST(JsonDocument, a_raw_zero_byte_anywhere_is_refused) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    const char* where;
  } cases[] = {
      // JSONTestSuite's n_multidigit_number_then_00.
      {"123\0"s, "line 1, column 4"},
      {"{\"a\":1}\0{\"a\":2,"s, "line 1, column 8"},
      {"[1,\n 2]\0"s, "line 2, column 4"},
      {"\0"s, "line 1, column 1"},
  };
  const auto keep_all = [](std::span<const std::string_view>) { return JsonKeep::Whole; };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const std::string expected =
        std::string("[json.exception.parse_error.101] parse error at ") + c.where +
        ": syntax error while parsing value - a zero byte, which JSON allows nowhere";
    if (c.text != "\0"s) {
      EXPECT_TRUE(test::throws<std::invalid_argument>([&] { parse_json_keeping_order(c.text); }, expected));
      EXPECT_TRUE(
          test::throws<std::invalid_argument>([&] { parse_json_keeping_order(c.text, keep_all); }, expected));
    } else {
      // Nothing before it: the reader's own "unexpected end of input".
      EXPECT_TRUE(test::throws_starting<std::invalid_argument>([&] { parse_json_keeping_order(c.text); },
                                                               "[json.exception.parse_error."));
    }
  }
  // Inside a string the reader refuses it in its own words.
  EXPECT_TRUE(test::throws_starting<std::invalid_argument>([] { parse_json_keeping_order("[\"a\0b\"]"s); },
                                                           "[json.exception.parse_error.101]"));
}

TEST(JsonDocument, nesting_is_bounded) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_json_keeping_order(nested(max_json_nesting)));
  EXPECT_TRUE(test::throws<std::invalid_argument>(
      [&] { parse_json_keeping_order(nested(max_json_nesting + 1)); }, too_deep));
  // Opening brackets alone, as an endless hostile body would send them.
  EXPECT_TRUE(test::throws<std::invalid_argument>([] { parse_json_keeping_order(std::string(1 << 20, '[')); },
                                                  too_deep));
}

// --- Reading with a filter --------------------------------------------------

std::string joined(std::span<const std::string_view> path) {
  std::string text;
  for (std::string_view name : path) text += "/" + std::string(name);
  return text;
}

// Keeps "a" whole, asks about the members of "s" and keeps their "k", skips
// everything else; records every path it is asked about.
struct RecordingFilter {
  std::vector<std::string> asked;
  JsonKeep operator()(std::span<const std::string_view> path) {
    asked.push_back(joined(path));
    if (path.size() == 1 && path[0] == "a") return JsonKeep::Whole;
    if (path.size() == 1 && path[0] == "s") return JsonKeep::Members;
    if (path.size() == 2 && path[1] == "k") return JsonKeep::Whole;
    return JsonKeep::Nothing;
  }
};

TEST(JsonDocumentFilter, holds_what_the_filter_keeps_and_asks_only_where_it_decides) {
  const char* text =
      R"({"x": {"a": 1, "s": {"k": 2}}, "s": {"q": [1], "k": {"a": 0, "x": [{"k": 1}]}, "s": {}},
                        "a": {"z": 1, "y": [{"s": 2}]}, "y": [{"a": 1}], "s2": 0})";
  RecordingFilter recording;
  const JsonMemberFilter filter = std::ref(recording);
  const ordered_json document = parse_json_keeping_order(text, filter);
  EXPECT_EQ(document.dump(), R"({"s":{"k":{"a":0,"x":[{"k":1}]}},"a":{"z":1,"y":[{"s":2}]}})");
  EXPECT_EQ(recording.asked,
            (std::vector<std::string>{"/x", "/s", "/s/q", "/s/k", "/s/s", "/a", "/y", "/s2"}));
}

TEST(JsonDocumentFilter, a_name_given_twice_keeps_its_first_place) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"skip" + std::to_string(i) + "\": [" + std::to_string(i) + "], ";
  text += R"("a": 1, "s": {"k": 1, "o": 2, "k": 3}, "skip": 0, "a": {"later": true}})";
  const JsonMemberFilter filter = RecordingFilter{};
  const ordered_json document = parse_json_keeping_order(text, filter);
  EXPECT_EQ(document.dump(), R"({"a":{"later":true},"s":{"k":3}})");
}

TEST(JsonDocumentFilter, a_skipped_member_is_still_checked) {
  const JsonMemberFilter filter = RecordingFilter{};
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The bound counts the top-level object and the skipped brackets alike.
  EXPECT_NO_THROW(parse_json_keeping_order("{\"skip\": " + nested(max_json_nesting - 1) + "}", filter));
  EXPECT_TRUE(test::throws<std::invalid_argument>(
      [&] { parse_json_keeping_order("{\"skip\": " + nested(max_json_nesting) + "}", filter); }, too_deep));
  EXPECT_TRUE(test::throws<std::invalid_argument>(
      [&] { parse_json_keeping_order("{\"s\": {\"skip\": " + nested(max_json_nesting - 1) + "}}", filter); },
      too_deep));

  // Invalid text inside a skipped member fails as it does without a filter.
  const char* const invalid[] = {R"({"skip": [1,], "a": 1})", R"({"skip": {"x" 1}})",
                                 R"({"s": {"skip": nul}})", R"({"skip": 1} x)"};
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    const auto unfiltered =
        test::thrown_message<std::invalid_argument>([&] { parse_json_keeping_order(text); });
    ASSERT_TRUE(unfiltered) << "parsed";
    EXPECT_TRUE(
        test::throws<std::invalid_argument>([&] { parse_json_keeping_order(text, filter); }, *unfiltered));
  }
}

TEST(JsonDocumentFilter, a_top_level_value_that_is_no_object_is_held_whole) {
  const JsonMemberFilter filter = RecordingFilter{};
  EXPECT_EQ(parse_json_keeping_order(R"([{"skip": 1}, 2])", filter).dump(), R"([{"skip":1},2])");
  EXPECT_EQ(parse_json_keeping_order(R"("text")", filter), "text");
}

}  // namespace
}  // namespace updater
