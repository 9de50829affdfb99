#include "engine/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/sha256.hpp"
#include "tests/support/generated_bytes.hpp"

namespace updater {
namespace {

struct KnownSha {
  const char* name;
  std::string data;
  const char* digest;
};

class Sha256OfBytes : public testing::TestWithParam<KnownSha> {};

TEST_P(Sha256OfBytes, matches_the_known_value) { EXPECT_EQ(sha256_hex(GetParam().data), GetParam().digest); }

// The test values of FIPS 180-2, and a zero byte inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sha256OfBytes,
    testing::Values(KnownSha{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    KnownSha{"abc", "abc",
                             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    KnownSha{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                    KnownSha{"embedded_zero_byte", std::string("a\0b", 3),
                             "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"}),
    [](const testing::TestParamInfo<KnownSha>& info) { return std::string(info.param.name); });

TEST(Sha256Stream, gives_the_same_digest_whatever_the_pieces) {
  const std::string million(1'000'000, 'a');
  Sha256 sha;
  for (std::size_t at = 0; at < million.size(); at += 4093)
    sha.update(std::string_view(million).substr(at, 4093));
  EXPECT_EQ(sha.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Name, accepts_only_64_lowercase_hexadecimal_digits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(is_sha256_text(good));
  EXPECT_TRUE(is_sha256_text("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
                                 std::string(63, 'a') + "g", std::string(63, 'a') + " ", std::string()}) {
    EXPECT_FALSE(is_sha256_text(bad)) << bad;
  }
}

constexpr std::uint32_t small_average = ChunkParameters::smallest_average;  // 4 KiB

std::vector<std::uint64_t> lengths_of(const std::vector<std::uint64_t>& ends) {
  std::vector<std::uint64_t> lengths;
  std::uint64_t start = 0;
  for (const std::uint64_t end : ends) {
    lengths.push_back(end - start);
    start = end;
  }
  return lengths;
}

// The chunks of `data` by content, as a store would name them.
std::multiset<std::string> chunk_names(const std::string& data, const ChunkParameters& parameters) {
  std::multiset<std::string> names;
  std::uint64_t start = 0;
  for (const std::uint64_t end : chunk_ends(data, parameters)) {
    names.insert(sha256_hex(std::string_view(data).substr(start, end - start)));
    start = end;
  }
  return names;
}

std::size_t new_chunks(const std::string& before, const std::string& after,
                       const ChunkParameters& parameters) {
  const std::multiset<std::string> old_names = chunk_names(before, parameters);
  std::size_t fresh = 0;
  for (const std::string& name : chunk_names(after, parameters)) fresh += old_names.count(name) == 0 ? 1 : 0;
  return fresh;
}

TEST(ChunkParameters, accepts_only_the_fixed_ratios_of_a_power_of_two_average) {
  EXPECT_TRUE(ChunkParameters::for_average(1u << 12).valid());
  EXPECT_TRUE(ChunkParameters::for_average(1u << 20).valid());
  EXPECT_TRUE(ChunkParameters::for_average(1u << 24).valid());
  const ChunkParameters bad[] = {
      ChunkParameters::for_average(1u << 11), ChunkParameters::for_average(1u << 25),
      ChunkParameters::for_average(3u << 18), {1u << 18, 1u << 20, 1u << 22},
      {1u << 17, 1u << 20, 1u << 23},         {0, 0, 0},
  };
  for (const ChunkParameters& parameters : bad) {
    EXPECT_FALSE(parameters.valid()) << parameters.min_size << " " << parameters.average_size;
    EXPECT_THROW(Chunker{parameters}, std::invalid_argument);
  }
}

struct Bounded {
  const char* name;
  std::uint32_t average;
  std::string data;
};

class ChunkBounds : public testing::TestWithParam<Bounded> {};

// Every chunk but the last lies within the bounds, the last is not empty and
// not over the maximum, and the chunks cover the data exactly.
TEST_P(ChunkBounds, hold_for_every_chunk) {
  const ChunkParameters parameters = ChunkParameters::for_average(GetParam().average);
  const std::string& data = GetParam().data;
  const std::vector<std::uint64_t> ends = chunk_ends(data, parameters);
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back(), data.size());
  const std::vector<std::uint64_t> lengths = lengths_of(ends);
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GE(lengths[i], parameters.min_size) << "chunk " << i;
    EXPECT_LE(lengths[i], parameters.max_size) << "chunk " << i;
  }
  EXPECT_GE(lengths.back(), 1u);
  EXPECT_LE(lengths.back(), parameters.max_size);
}

std::string zero_then_noise() { return std::string(200'000, '\0') + test::noise_bytes(300'000, 5); }

INSTANTIATE_TEST_SUITE_P(Cases, ChunkBounds,
                         testing::Values(Bounded{"noise_4k", small_average, test::noise_bytes(1 << 20, 1)},
                                         Bounded{"noise_64k", 1u << 16, test::noise_bytes(3 << 20, 2)},
                                         Bounded{"text_8k", 1u << 13, test::text_bytes(1 << 20, 3)},
                                         // One byte value over and over never meets the mask: the
                                         // maximum cuts it.
                                         Bounded{"zeros_4k", small_average, std::string(1 << 20, '\0')},
                                         Bounded{"zeros_then_noise", small_average, zero_then_noise()},
                                         Bounded{"one_byte", small_average, "x"}),
                         [](const testing::TestParamInfo<Bounded>& info) {
                           return std::string(info.param.name);
                         });

TEST(ChunkLengths, gather_near_the_average) {
  for (const std::uint32_t average : {small_average, 1u << 15}) {
    const std::string data = test::noise_bytes(std::size_t{average} * 400, average);
    const std::vector<std::uint64_t> ends = chunk_ends(data, ChunkParameters::for_average(average));
    const double mean = static_cast<double>(data.size()) / static_cast<double>(ends.size());
    EXPECT_GT(mean, 0.75 * average) << average;
    EXPECT_LT(mean, 1.5 * average) << average;
  }
}

TEST(ChunkLengths, a_run_of_one_byte_is_cut_at_the_maximum) {
  const ChunkParameters parameters = ChunkParameters::for_average(small_average);
  const std::vector<std::uint64_t> lengths = lengths_of(chunk_ends(std::string(100'000, '\0'), parameters));
  ASSERT_EQ(lengths.size(), 4u);
  EXPECT_EQ(lengths[0], parameters.max_size);
  EXPECT_EQ(lengths[2], parameters.max_size);
  EXPECT_EQ(lengths[3], 100'000 - 3 * parameters.max_size);
}

TEST(ChunkLengths, a_stream_no_longer_than_the_minimum_is_one_chunk_and_an_empty_one_none) {
  const ChunkParameters parameters = ChunkParameters::for_average(small_average);
  EXPECT_TRUE(chunk_ends("", parameters).empty());
  Chunker empty(parameters);
  std::vector<std::uint64_t> ends;
  empty.feed("", ends);
  EXPECT_TRUE(ends.empty());
  EXPECT_FALSE(empty.finish());
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{parameters.min_size} - 1, std::size_t{parameters.min_size}}) {
    EXPECT_EQ(chunk_ends(test::noise_bytes(size, 9), parameters), std::vector<std::uint64_t>{size}) << size;
  }
}

// The cuts depend on the bytes alone, never on how they were handed over.
TEST(ChunkCuts, are_the_same_whatever_the_pieces_fed) {
  const ChunkParameters parameters = ChunkParameters::for_average(small_average);
  const std::string data =
      test::noise_bytes(600'000, 11) + std::string(70'000, '\0') + test::text_bytes(300'000, 12);
  const std::vector<std::uint64_t> whole = chunk_ends(data, parameters);
  ASSERT_GT(whole.size(), 50u);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1023}, std::size_t{4096},
                                  std::size_t{65537}, std::size_t{parameters.max_size}}) {
    Chunker chunker(parameters);
    std::vector<std::uint64_t> ends;
    for (std::size_t at = 0; at < data.size(); at += piece)
      chunker.feed(std::string_view(data).substr(at, piece), ends);
    if (const auto last = chunker.finish()) ends.push_back(*last);
    EXPECT_EQ(ends, whole) << "pieces of " << piece;
  }
}

// The cuts of a fixed stream, written down once: a change to the gear table
// or to the rule moves them, and every published chunk list would then be
// cut differently from what updaters cut. The Windows build runs the same
// table.
TEST(ChunkCuts, of_a_fixed_stream_never_change) {
  const std::vector<std::uint64_t> ends =
      chunk_ends(test::noise_bytes(64 * 1024, 2027), ChunkParameters::for_average(small_average));
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{2687, 5217, 9588, 13893, 19311, 23738, 28594, 30775, 37155,
                                              42231, 47489, 49088, 53301, 59093, 63222, 65536}));
}

struct Edit {
  const char* name;
  std::string (*apply)(const std::string&);
  std::size_t most_new_chunks;
};

std::string insert_in_middle(const std::string& data) {
  return data.substr(0, data.size() / 2) + test::noise_bytes(3000, 77) + data.substr(data.size() / 2);
}
std::string rewrite_in_middle(const std::string& data) {
  std::string out = data;
  const std::string region = test::noise_bytes(3000, 78);
  out.replace(out.size() / 2, region.size(), region);
  return out;
}
std::string remove_from_middle(const std::string& data) {
  std::string out = data;
  out.erase(out.size() / 2, 3000);
  return out;
}
std::string insert_at_start(const std::string& data) { return test::noise_bytes(3000, 79) + data; }
std::string append_at_end(const std::string& data) { return data + test::noise_bytes(3000, 80); }

class ChunkLocality : public testing::TestWithParam<Edit> {};

// An edit of 3000 bytes inside 2 MiB cut at an average of 4 KiB (about 500
// chunks) changes a few chunks around it (until a cut of the old and one of
// the new bytes meet again), however far the rest shifts: a
// cutter that counted offsets would make every chunk after the edit new.
TEST_P(ChunkLocality, an_edit_changes_only_the_chunks_around_it) {
  const ChunkParameters parameters = ChunkParameters::for_average(small_average);
  for (const std::string& before : {test::noise_bytes(2 << 20, 21), test::text_bytes(2 << 20, 22)}) {
    const std::string after = GetParam().apply(before);
    const std::size_t fresh = new_chunks(before, after, parameters);
    EXPECT_GE(fresh, 1u);
    EXPECT_LE(fresh, GetParam().most_new_chunks);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkLocality,
    testing::Values(Edit{"insertion", insert_in_middle, 6}, Edit{"rewrite", rewrite_in_middle, 6},
                    Edit{"removal", remove_from_middle, 6}, Edit{"at_start", insert_at_start, 6},
                    Edit{"at_end", append_at_end, 3}),
    [](const testing::TestParamInfo<Edit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace updater
