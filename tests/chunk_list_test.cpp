#include "engine/chunk_list.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.hpp"
#include "config/json_document.hpp"
#include "engine/sha256.hpp"
#include "tests/support/generated_bytes.hpp"
#include "tests/support/throws.hpp"

namespace updater {
namespace {

constexpr std::uint32_t average = ChunkParameters::smallest_average;

// The list of a 40,000-byte file cut at an average of 4 KiB (its chunks end
// at 4885, 9102, 15401, 20431, 25346, 29520, 34712, 37257 and 40000), every
// second chunk stored as gzip.
ChunkList sample_list() {
  const std::string data = test::noise_bytes(40'000, 3);
  ChunkList list;
  list.parameters = ChunkParameters::for_average(average);
  list.size = data.size();
  std::uint64_t start = 0;
  for (const std::uint64_t end : chunk_ends(data, list.parameters)) {
    ChunkRef chunk{start, end - start, sha256_hex(std::string_view(data).substr(start, end - start)),
                   ChunkStorage::Plain, end - start};
    if (list.chunks.size() % 2 == 1) {
      chunk.storage = ChunkStorage::Gzip;
      chunk.stored_length = chunk.length / 2;
    }
    list.chunks.push_back(chunk);
    start = end;
  }
  return list;
}

TEST(ChunkListText, reads_back_as_the_same_list) {
  const ChunkList list = sample_list();
  ASSERT_GE(list.chunks.size(), 4u);
  const std::string text = chunk_list_text(list);
  EXPECT_EQ(read_chunk_list(text, list.size), list);
  // The same list always gives the same text, so its name is stable.
  EXPECT_EQ(chunk_list_text(read_chunk_list(text, list.size)), text);
  EXPECT_LT(text.size(), chunk_list_text_bound(list.size));
}

TEST(ChunkListText, names_its_members_in_a_fixed_order) {
  ChunkList list;
  list.parameters = ChunkParameters::for_average(average);
  list.size = 5;
  list.chunks.push_back({0, 5, std::string(64, 'a'), ChunkStorage::Plain, 5});
  EXPECT_EQ(chunk_list_text(list),
            R"({"chunking":{"cutter":"gear-1","min":1024,"average":4096,"max":32768},"size":5,"chunks":[)"
            R"({"offset":0,"length":5,"sha256":")" +
                std::string(64, 'a') + R"(","stored":"plain","stored_length":5}]})");
}

TEST(ChunkListText, of_an_empty_file_has_no_chunks) {
  ChunkList list;
  list.parameters = ChunkParameters::for_average(average);
  EXPECT_EQ(read_chunk_list(chunk_list_text(list), 0), list);
}

struct Malformed {
  const char* name;
  std::function<void(ordered_json&)> change;
  const char* message;
};

class ChunkListReader : public testing::TestWithParam<Malformed> {};

TEST_P(ChunkListReader, refuses_a_malformed_list_naming_the_fault) {
  const ChunkList list = sample_list();
  ordered_json document = parse_json_keeping_order(chunk_list_text(list));
  GetParam().change(document);
  EXPECT_TRUE(
      test::throws<ChunkListError>([&] { read_chunk_list(document.dump(), list.size); }, GetParam().message));
}

void set(ordered_json& d, std::size_t chunk, const char* member, ordered_json value) {
  d["chunks"][chunk][member] = std::move(value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkListReader,
    testing::Values(
        Malformed{"not_an_object", [](ordered_json& d) { d = ordered_json::array(); },
                  "chunk list: the list is not an object"},
        Malformed{"no_chunks", [](ordered_json& d) { d.erase("chunks"); },
                  "chunk list: the list has no \"chunks\""},
        Malformed{"unknown_member", [](ordered_json& d) { d["extra"] = 1; },
                  "chunk list: the list has an unknown member \"extra\""},
        Malformed{"unknown_cutter", [](ordered_json& d) { d["chunking"]["cutter"] = "gear-2"; },
                  "chunk list: unknown cutter"},
        Malformed{"unknown_parameter", [](ordered_json& d) { d["chunking"]["window"] = 64; },
                  "chunk list: \"chunking\" has an unknown member \"window\""},
        Malformed{"average_not_a_power_of_two",
                  [](ordered_json& d) {
                    d["chunking"]["average"] = 6000;
                    d["chunking"]["min"] = 1500;
                    d["chunking"]["max"] = 48000;
                  },
                  "chunk list: unknown chunk parameters"},
        Malformed{"other_ratio", [](ordered_json& d) { d["chunking"]["max"] = 65536; },
                  "chunk list: unknown chunk parameters"},
        Malformed{"huge_parameter", [](ordered_json& d) { d["chunking"]["max"] = 1ull << 40; },
                  "chunk list: unknown chunk parameters"},
        Malformed{"parameter_in_text", [](ordered_json& d) { d["chunking"]["min"] = "1024"; },
                  "chunk list: \"min\" is not a whole number"},
        Malformed{"other_size", [](ordered_json& d) { d["size"] = 40'001; },
                  "chunk list: made for a file of 40001 bytes, not 40000"},
        Malformed{"negative_size", [](ordered_json& d) { d["size"] = -1; },
                  "chunk list: \"size\" is not a whole number"},
        Malformed{"gap",
                  [](ordered_json& d) { set(d, 1, "offset", d["chunks"][1]["offset"].get<int>() + 1); },
                  "chunk list: chunk 1 starts at 4886, not at 4885"},
        Malformed{"fraction", [](ordered_json& d) { set(d, 0, "length", 2687.0); },
                  "chunk list: chunk 0 \"length\" is not a whole number"},
        Malformed{"chunk_over_the_maximum",
                  [](ordered_json& d) {
                    d["size"] = 40'000;
                    set(d, 0, "length", 40'000);
                  },
                  "chunk list: chunk 0 has a length of 40000 outside the bounds"},
        Malformed{"chunk_under_the_minimum", [](ordered_json& d) { set(d, 0, "length", 1023); },
                  "chunk list: chunk 0 has a length of 1023 outside the bounds"},
        Malformed{"empty_last_chunk",
                  [](ordered_json& d) {
                    ordered_json last = d["chunks"].back();
                    last["offset"] = 40'000;
                    last["length"] = 0;
                    d["chunks"].push_back(last);
                  },
                  "chunk list: chunk 9 has a length of 0 outside the bounds"},
        Malformed{"short_of_the_end", [](ordered_json& d) { d["chunks"].erase(d["chunks"].size() - 1); },
                  "chunk list: the chunks end at 37257, not at 40000"},
        Malformed{"capital_digest", [](ordered_json& d) { set(d, 2, "sha256", std::string(63, 'a') + "A"); },
                  "chunk list: chunk 2 has no SHA-256 of 64 lowercase hexadecimal digits"},
        Malformed{"short_digest", [](ordered_json& d) { set(d, 2, "sha256", std::string(62, 'a')); },
                  "chunk list: chunk 2 has no SHA-256 of 64 lowercase hexadecimal digits"},
        Malformed{"unknown_storage", [](ordered_json& d) { set(d, 0, "stored", "zstd"); },
                  "chunk list: chunk 0 is stored in an unknown form"},
        Malformed{"plain_of_other_length", [](ordered_json& d) { set(d, 0, "stored_length", 10); },
                  "chunk list: chunk 0 has a stored length of 10"},
        Malformed{"gzip_that_does_not_pay",
                  [](ordered_json& d) { set(d, 1, "stored_length", d["chunks"][1]["length"]); },
                  "chunk list: chunk 1 has a stored length of 4217"},
        Malformed{"chunk_member_missing", [](ordered_json& d) { d["chunks"][3].erase("sha256"); },
                  "chunk list: chunk 3 has no \"sha256\""},
        Malformed{"chunk_not_an_object", [](ordered_json& d) { d["chunks"][3] = 7; },
                  "chunk list: chunk 3 is not an object"}),
    [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST(ChunkListReader, refuses_text_that_is_not_json) {
  EXPECT_TRUE(test::throws_starting<ChunkListError>([] { read_chunk_list("{\"chunking\":", 0); },
                                                    "chunk list: not JSON: "));
  EXPECT_TRUE(
      test::throws_starting<ChunkListError>([] { read_chunk_list("", 0); }, "chunk list: not JSON: "));
}

TEST(ChunkListReader, refuses_more_chunks_than_the_file_has_room_for) {
  ordered_json document = parse_json_keeping_order(chunk_list_text(sample_list()));
  const ordered_json first = document["chunks"][0];
  for (int i = 0; i < 40; ++i) document["chunks"].push_back(first);
  EXPECT_TRUE(test::throws<ChunkListError>([&] { read_chunk_list(document.dump(), 40'000); },
                                           "chunk list: more chunks than the file has room for"));
}

}  // namespace
}  // namespace updater
