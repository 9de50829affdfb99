#include "engine/pack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/throws.hpp"

namespace updater {
namespace {

const std::string a(64, 'a');
const std::string b(64, 'b');

std::vector<PackObject> sample_objects() {
  return {{a, ChunkStorage::Plain, 5, 5}, {b, ChunkStorage::Gzip, 4000, 30}};
}

// A pack's size for `index` and objects of `stored` bytes in all.
std::uint64_t pack_size(const std::string& index, std::uint64_t stored) { return index.size() + stored; }

TEST(PackIndex, reads_back_with_each_object_after_the_one_before) {
  const std::string index = pack_index_text(sample_objects());
  ASSERT_EQ(index.back(), '\n');
  EXPECT_EQ(index, R"({"format":1,"objects":[{"sha256":")" + a +
                       R"(","stored":"plain","length":5,"stored_length":5},{"sha256":")" + b +
                       R"(","stored":"gzip","length":4000,"stored_length":30}]})"
                       "\n");
  const std::string_view line(index.data(), index.size() - 1);
  const PackIndex read = read_pack_index(line, pack_size(index, 35));
  EXPECT_EQ(read.objects(), sample_objects());
  EXPECT_EQ(read.offsets(), (std::vector<std::uint64_t>{index.size(), index.size() + 5}));
  EXPECT_EQ(read.find(b), 1u);
  EXPECT_EQ(read.find(std::string(64, 'e')), std::nullopt);
  EXPECT_EQ(pack_path(a), "chunk-store/packs/" + a + ".pack");
}

TEST(PackIndex, of_no_objects_is_the_whole_pack) {
  const std::string index = pack_index_text({});
  EXPECT_TRUE(
      read_pack_index(std::string_view(index).substr(0, index.size() - 1), index.size()).objects().empty());
}

TEST(PackIndex, refuses_each_fault_by_name) {
  const std::string objects_ab = R"({"sha256":")" + a + R"(","stored":"plain","length":5,"stored_length":5})";
  struct Case {
    std::string line;
    std::uint64_t stored;  // the bytes after the index line
    std::string message;
  };
  const Case cases[] = {
      {"not json", 0, "pack: the index is not JSON: "},
      {R"([])", 0, "pack: the index is not an object"},
      {R"({"format":1})", 0, "pack: the index has no \"objects\""},
      {R"({"format":1,"objects":[],"more":1})", 0, "pack: the index has an unknown member \"more\""},
      {R"({"format":2,"objects":[]})", 0, "pack: unknown format"},
      {R"({"format":1,"objects":{}})", 0, "pack: \"objects\" is not an array"},
      {R"({"format":1,"objects":[{"sha256":"A","stored":"plain","length":1,"stored_length":1}]})", 1,
       "pack: object 0 has no SHA-256 of 64 lowercase hexadecimal digits"},
      {R"({"format":1,"objects":[)" + objects_ab + "," + objects_ab + "]}", 10,
       "pack: object 1 is named twice"},
      {R"({"format":1,"objects":[{"sha256":")" + a + R"(","stored":"zip","length":1,"stored_length":1}]})", 1,
       "pack: object 0 is stored in an unknown form"},
      {R"({"format":1,"objects":[{"sha256":")" + a + R"(","stored":"plain","length":5,"stored_length":4}]})",
       4, "pack: object 0 has a stored length of 4"},
      {R"({"format":1,"objects":[{"sha256":")" + a + R"(","stored":"gzip","length":50,"stored_length":50}]})",
       50, "pack: object 0 has a stored length of 50"},
      {R"({"format":1,"objects":[{"sha256":")" + a + R"(","stored":"gzip","length":50,"stored_length":19}]})",
       19, "pack: object 0 has a stored length of 19"},
      {R"({"format":1,"objects":[{"sha256":")" + a + R"(","stored":"plain","length":-1,"stored_length":1}]})",
       1, "pack: object 0 \"length\" is not a whole number"},
      {R"({"format":1,"objects":[)" + objects_ab + "]}", 4, "pack: object 0 ends past the pack's end"},
  };
  for (const Case& c : cases) {
    const std::uint64_t size = c.line.size() + 1 + c.stored;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(test::throws_starting<PackError>([&] { read_pack_index(c.line, size); }, c.message))
          << c.line;
    } else {
      EXPECT_TRUE(test::throws<PackError>([&] { read_pack_index(c.line, size); }, c.message)) << c.line;
    }
  }
}

TEST(PackIndex, refuses_objects_that_stop_short_of_the_end_or_an_index_past_it) {
  const std::string index = pack_index_text(sample_objects());
  const std::string_view line(index.data(), index.size() - 1);
  const std::uint64_t size = pack_size(index, 35);
  EXPECT_TRUE(test::throws<PackError>([&] { read_pack_index(line, size + 1); },
                                      "pack: the objects end at " + std::to_string(size) +
                                          ", not at the pack's end, " + std::to_string(size + 1)));
  EXPECT_TRUE(test::throws<PackError>([&] { read_pack_index(line, size - 1); },
                                      "pack: object 1 ends past the pack's end"));
  EXPECT_TRUE(
      test::throws<PackError>([&] { read_pack_index(line, 3); }, "pack: the index ends past the pack's end"));
}

}  // namespace
}  // namespace updater
