#include <gtest/gtest.h>

#include "config/json.hpp"

namespace updater {
namespace {

TEST(JsonKind, names_each_kind_with_its_article) {
  const struct {
    const char* text;
    const char* kind;
  } cases[] = {{"null", "null"},      {"[]", "an array"},    {"{}", "an object"},
               {"\"x\"", "a string"}, {"1", "a number"},     {"-1", "a number"},
               {"1.5", "a number"},   {"true", "a boolean"}, {"false", "a boolean"}};
  for (const auto& c : cases) EXPECT_EQ(json_kind(ordered_json::parse(c.text)), c.kind) << c.text;
}

}  // namespace
}  // namespace updater
