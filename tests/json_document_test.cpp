#include "engine/json_document.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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
TEST(json_document_test, reads_every_document_as_the_reader_itself_does) {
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
TEST(json_document_test, a_repeated_name_in_a_large_object_keeps_its_first_place) {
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

TEST(json_document_test, invalid_text_fails_with_the_readers_description) {
  const char* const documents[] = {"", "{", R"({"a" 1})", R"([1,])", "nul", R"({"a": 1} x)", "\"\\ud800\""};
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    try {
      parse_json_keeping_order(text);
      ADD_FAILURE() << "parsed";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
  }
}

TEST(json_document_test, nesting_is_bounded) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_json_keeping_order(nested(MAX_JSON_NESTING)));
  EXPECT_THROW(parse_json_keeping_order(nested(MAX_JSON_NESTING + 1)), std::invalid_argument);
  // Opening brackets alone, as an endless hostile body would send them.
  try {
    parse_json_keeping_order(std::string(1 << 20, '['));
    ADD_FAILURE() << "parsed";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("nests deeper"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace updater
