// Packs on the updater's side: which packs a run fetches, their fetch into
// a temporary file of the installation folder, the objects taken from
// them, and whole runs against a real server on 127.0.0.1 that publishes a
// client folder with its chunk store and its packs, made here as the
// publisher lays them out.
#include "engine/pack_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "engine/chunk_list.hpp"
#include "engine/digest.hpp"
#include "engine/install_record.hpp"
#include "engine/release_metadata.hpp"
#include "engine/release_record.hpp"
#include "engine/sha256.hpp"
#include "engine/update_run.hpp"
#include "platform/folder_lock.hpp"
#include "platform/utf8.hpp"
#include "tests/recording_window.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/deflate.hpp"
#include "tests/support/files.hpp"
#include "tests/support/generated_bytes.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/record_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "tests/support/tree.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// --- The choice ---------------------------------------------------------

enum class Kind { Small, ChunkedWithCopy, ChunkedWithoutCopy, Neither };

struct WantedFile {
  Kind kind;
  std::vector<PackRef> packs;
};

PackRef ref(char name, std::uint64_t size, std::uint64_t release, std::uint64_t objects,
            std::uint64_t bytes) {
  return {std::string(64, name), size, release, objects, bytes};
}

struct ChoiceCase {
  const char* name;
  std::vector<WantedFile> files;
  std::optional<std::uint64_t> recorded;
  std::string chosen;  // the names' letters, in order
  std::int64_t limit = std::int64_t{512} << 20;
};

class PackChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(PackChoice, fetches_a_pack_when_one_request_costs_less_than_its_objects) {
  std::vector<ManifestEntry> entries;
  for (const WantedFile& file : GetParam().files) {
    ManifestEntry entry;
    entry.hash = std::string(32, '0');
    if (file.kind == Kind::Small) entry.sha256 = std::string(64, '5');
    if (file.kind == Kind::ChunkedWithCopy || file.kind == Kind::ChunkedWithoutCopy)
      entry.chunk_list = std::string(64, 'c');
    entry.packs = file.packs;
    entries.push_back(entry);
  }
  std::vector<PackWant> wants;
  for (std::size_t i = 0; i < entries.size(); ++i)
    wants.push_back({&entries[i], GetParam().files[i].kind != Kind::ChunkedWithoutCopy});
  std::string chosen;
  for (const PackRef& pack : choose_packs(wants, GetParam().recorded, GetParam().limit)) {
    EXPECT_EQ(pack.sha256, std::string(64, pack.sha256[0]));
    chosen += pack.sha256[0];
  }
  EXPECT_EQ(chosen, GetParam().chosen);
}

const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, PackChoice,
    testing::Values(
        ChoiceCase{"one_release_behind",
                   {{Kind::Small, {ref('a', 60'000, 2, 1, 2000)}},
                    {Kind::Small, {ref('a', 60'000, 2, 1, 3000)}},
                    {Kind::ChunkedWithCopy, {ref('a', 60'000, 2, 4, 50'000)}}},
                   1,
                   "a"},
        // Fetched alone it is one request as well, and fewer bytes.
        ChoiceCase{"one_small_file_costs_a_request_either_way",
                   {{Kind::Small, {ref('a', 2100, 2, 1, 2000)}}},
                   1,
                   ""},
        ChoiceCase{"older_packs_are_had_already",
                   {{Kind::Small, {ref('a', 9000, 2, 1, 2000)}},
                    {Kind::Small, {ref('a', 9000, 2, 1, 2000), ref('b', 9000, 3, 1, 2000)}},
                    {Kind::Small, {ref('b', 9000, 3, 1, 2000)}}},
                   2,
                   "b"},
        ChoiceCase{"the_recorded_release_s_own_pack_is_had_already",
                   {{Kind::Small, {ref('a', 9000, 3, 1, 2000)}}, {Kind::Small, {ref('a', 9000, 3, 1, 2000)}}},
                   3,
                   ""},
        ChoiceCase{"nothing_recorded_takes_every_pack_that_pays",
                   {{Kind::Small, {ref('b', 9000, 3, 1, 2000)}},
                    {Kind::Small, {ref('b', 9000, 3, 1, 2000), ref('a', 9000, 2, 1, 2000)}},
                    {Kind::Small, {ref('a', 9000, 2, 1, 2000)}}},
                   std::nullopt,
                   "ba"},
        ChoiceCase{"nothing_recorded_and_a_pack_that_gives_one_object",
                   {{Kind::Small, {ref('b', 9000, 3, 1, 2000), ref('a', 9000, 2, 1, 2000)}},
                    {Kind::Small, {ref('b', 9000, 3, 1, 2000)}}},
                   std::nullopt,
                   "b"},
        // The chunked road needs the old copy; without one the whole file
        // is fetched and the pack gives it nothing.
        ChoiceCase{"a_chunked_file_without_its_local_copy_counts_nothing",
                   {{Kind::ChunkedWithoutCopy, {ref('a', 90'000, 2, 20, 80'000)}},
                    {Kind::Small, {ref('a', 90'000, 2, 1, 2000)}}},
                   1,
                   ""},
        ChoiceCase{"an_entry_with_neither_list_nor_sha256_counts_nothing",
                   {{Kind::Neither, {ref('a', 9000, 2, 5, 8000)}}},
                   1,
                   ""},
        ChoiceCase{"a_pack_far_larger_than_what_it_gives",
                   {{Kind::Small, {ref('a', 100 * MiB, 2, 1, 1000)}},
                    {Kind::Small, {ref('a', 100 * MiB, 2, 1, 1000)}},
                    {Kind::Small, {ref('a', 100 * MiB, 2, 1, 1000)}}},
                   1,
                   ""},
        ChoiceCase{"a_large_pack_that_saves_requests",
                   {{Kind::ChunkedWithCopy, {ref('a', 20 * MiB, 2, 6, 18 * MiB)}}},
                   1,
                   "a"},
        // Two objects of 1000 bytes: 2 requests and 2000 bytes against one
        // request and the pack's size.
        ChoiceCase{"costing_the_same_is_not_worth_it",
                   {{Kind::Small, {ref('a', 3 * MiB + 2000, 2, 1, 1000)}},
                    {Kind::Small, {ref('a', 3 * MiB + 2000, 2, 1, 1000)}}},
                   1,
                   ""},
        ChoiceCase{"costing_a_byte_less_is",
                   {{Kind::Small, {ref('a', 3 * MiB + 1999, 2, 1, 1000)}},
                    {Kind::Small, {ref('a', 3 * MiB + 1999, 2, 1, 1000)}}},
                   1,
                   "a"},
        ChoiceCase{"above_the_size_limit",
                   {{Kind::ChunkedWithCopy, {ref('a', 513 * MiB, 2, 1000, 512 * MiB)}}},
                   1,
                   ""},
        ChoiceCase{"at_the_size_limit",
                   {{Kind::ChunkedWithCopy, {ref('a', 512 * MiB, 2, 1000, 512 * MiB)}}},
                   1,
                   "a"},
        ChoiceCase{"under_a_negative_limit",
                   {{Kind::ChunkedWithCopy, {ref('a', 10, 2, 10, 10)}}},
                   std::nullopt,
                   "",
                   -1},
        ChoiceCase{"entries_that_disagree_on_its_size",
                   {{Kind::Small, {ref('a', 9000, 2, 1, 2000)}}, {Kind::Small, {ref('a', 9001, 2, 1, 2000)}}},
                   1,
                   ""},
        ChoiceCase{"entries_that_disagree_on_its_release",
                   {{Kind::Small, {ref('a', 9000, 2, 1, 2000)}}, {Kind::Small, {ref('a', 9000, 3, 1, 2000)}}},
                   1,
                   ""},
        ChoiceCase{
            "counts_beyond_any_number_saturate",
            {{Kind::Small, {ref('a', 9000, 2, most, most)}}, {Kind::Small, {ref('a', 9000, 2, most, most)}}},
            1,
            "a"}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// --- Packs made by hand, as the publisher lays them out ------------------

struct Stored {
  PackObject object;
  std::string bytes;  // as the pack and the store hold them
};

// An object as the store keeps it: gzip where that saves a thirty-second.
Stored stored_object(const std::string& bytes, bool allow_gzip = true) {
  Stored stored{{sha256_hex(bytes), ChunkStorage::Plain, bytes.size(), bytes.size()}, bytes};
  const std::string gz = test::gzip(bytes);
  if (allow_gzip && gz.size() + bytes.size() / 32 <= bytes.size()) {
    stored.object.storage = ChunkStorage::Gzip;
    stored.object.stored_length = gz.size();
    stored.bytes = gz;
  }
  return stored;
}

std::string pack_bytes(const std::vector<Stored>& objects) {
  std::vector<PackObject> index;
  std::string body;
  for (const Stored& stored : objects) {
    index.push_back(stored.object);
    body += stored.bytes;
  }
  return pack_index_text(index) + body;
}

std::string flip(std::string bytes, std::size_t at) {
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x20);
  return bytes;
}

// The packs' temporary files below `folder`, at any depth.
std::vector<std::string> pack_files_below(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = platform::utf8_from_path(entry.path().filename());
    if (name.starts_with(".tmp_upd_pack_")) found.push_back(name);
  }
  return found;
}

HttpClientOptions short_timeouts() {
  HttpClientOptions options;
  options.timeouts.document = 2s;
  options.timeouts.compressed = 2s;
  options.timeouts.plain = 2s;
  return options;
}

class PackFetch : public testing::Test {
 protected:
  test::TempDir dir;
  test::TestServer server;
  HttpClient http{short_timeouts()};
  const std::string noise = test::noise_bytes(20'000, 1);
  const std::string text = test::text_bytes(30'000, 2);
  const std::string list_text = R"({"a list":"of no file"})";
  const std::vector<Stored> objects{stored_object(noise), stored_object(text),
                                    stored_object(list_text, false)};

  std::string base_url() const { return server.url() + "key/"; }
  std::string folder() const { return platform::utf8_from_path(dir.path()); }

  // Serves `bytes` as the pack that they name; gives its reference.
  PackRef serve_pack(const std::string& bytes) {
    const PackRef pack{sha256_hex(bytes), bytes.size(), 2, 3, bytes.size()};
    server.serve("/key/" + pack_path(pack.sha256), bytes);
    return pack;
  }
};

TEST_F(PackFetch, gives_each_object_decoded_and_checked_and_removes_its_file_when_done) {
  ASSERT_EQ(objects[0].object.storage, ChunkStorage::Plain);
  ASSERT_EQ(objects[1].object.storage, ChunkStorage::Gzip);
  const PackRef pack = serve_pack(pack_bytes(objects));
  {
    FetchedPacks packs(folder());
    std::vector<std::uint64_t> seen;
    packs.fetch(http, base_url(), pack, 1 << 20, [&](std::uint64_t bytes) { seen.push_back(bytes); });
    EXPECT_EQ(packs.size(), 1u);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), pack.size);
    // One file in the installation folder while the run holds it, of the
    // form that the next run removes should this one be ended by force.
    const std::vector<std::string> held = pack_files_below(dir.path());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(is_pack_temporary_name(held[0])) << held[0];
    EXPECT_TRUE(fs::is_regular_file(dir.file(held[0])));

    std::string object;
    for (const std::string& expected : {noise, text, list_text}) {
      EXPECT_TRUE(packs.holds(sha256_hex(expected)));
      EXPECT_TRUE(packs.take(sha256_hex(expected), expected.size(), object));
      EXPECT_EQ(object, expected);
    }
    // Taken again, from the same file.
    EXPECT_TRUE(packs.take(sha256_hex(text), text.size(), object));
    EXPECT_EQ(object, text);
    EXPECT_FALSE(packs.holds(sha256_hex("not held")));
    EXPECT_FALSE(packs.take(sha256_hex("not held"), 100, object));
    EXPECT_EQ(packs.size(), 1u);
  }
  EXPECT_TRUE(pack_files_below(dir.path()).empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/key/" + pack_path(pack.sha256));
  // Its URL names its content: a cache may keep it.
  EXPECT_EQ(requests[0].count("Cache-Control"), 0u);
  EXPECT_EQ(requests[0].count("Range"), 0u);
}

struct FetchFailure {
  const char* name;
  // Serves a spoilt form of the pack `bytes` at `rel` (or a pack that names
  // its own bytes); gives the pack to fetch and the message expected, which
  // an empty message leaves to the kind alone.
  std::pair<PackRef, std::string> (*spoil)(test::TestServer& server, const std::string& rel,
                                           const std::string& bytes);
  std::uint64_t limit = 1 << 20;
};

class PackFetchFailure : public PackFetch, public testing::WithParamInterface<FetchFailure> {};

// A pack that is not the one named fails its fetch, naming the fault, and
// leaves no file behind.
TEST_P(PackFetchFailure, fails_naming_the_fault_and_leaves_no_file) {
  const std::string bytes = pack_bytes(objects);
  const PackRef named{sha256_hex(bytes), bytes.size(), 2, 3, bytes.size()};
  const auto [pack, message] = GetParam().spoil(server, "/key/" + pack_path(named.sha256), bytes);
  FetchedPacks packs(folder());
  const test::Thrown thrown = test::thrown_by([&] { packs.fetch(http, base_url(), pack, GetParam().limit); });
  if (message.empty()) {
    EXPECT_TRUE(thrown.kind == &typeid(HttpStatusError)) << thrown.message;
  } else {
    EXPECT_TRUE(thrown.kind == &typeid(PackError)) << thrown.message;
    EXPECT_EQ(thrown.message.substr(0, message.size()), message);
  }
  EXPECT_EQ(packs.size(), 0u);
  EXPECT_FALSE(packs.holds(objects[0].object.sha256));
  EXPECT_TRUE(pack_files_below(dir.path()).empty());
}

PackRef named_by(const std::string& bytes) { return {sha256_hex(bytes), bytes.size(), 2, 3, bytes.size()}; }

// Serves `bytes` as the pack that names them.
PackRef serve_named(test::TestServer& server, const std::string& bytes) {
  const PackRef pack = named_by(bytes);
  server.serve("/key/" + pack_path(pack.sha256), bytes);
  return pack;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackFetchFailure,
    testing::Values(
        FetchFailure{"missing",
                     [](test::TestServer& s, const std::string& rel, const std::string& b) {
                       s.serve(rel, "gone", 404);
                       return std::pair{named_by(b), std::string()};
                     }},
        FetchFailure{"wrong_bytes",
                     [](test::TestServer& s, const std::string& rel, const std::string& b) {
                       s.serve(rel, flip(b, b.size() - 5));
                       return std::pair{named_by(b), "pack: " + rel.substr(5) + ": pack hash mismatch"};
                     }},
        FetchFailure{"longer_than_declared",
                     [](test::TestServer& s, const std::string& rel, const std::string& b) {
                       s.serve(rel, b + "x");
                       return std::pair{named_by(b), "pack: " + rel.substr(5) +
                                                         ": larger than its declared " +
                                                         std::to_string(b.size()) + " bytes"};
                     }},
        FetchFailure{"shorter_than_declared",
                     [](test::TestServer& s, const std::string& rel, const std::string& b) {
                       s.serve(rel, b.substr(0, b.size() - 1));
                       return std::pair{named_by(b),
                                        "pack: " + rel.substr(5) + ": " + std::to_string(b.size() - 1) +
                                            " bytes, not the declared " + std::to_string(b.size())};
                     }},
        FetchFailure{
            "larger_than_the_size_limit",
            [](test::TestServer& s, const std::string& rel, const std::string& b) {
              s.serve(rel, b);
              return std::pair{named_by(b), "pack: " + rel.substr(5) + ": larger than MAX_DECOMPRESSED_SIZE"};
            },
            1000},
        // Named by its own bytes, so the index itself is what is wrong.
        FetchFailure{
            "an_index_without_a_line_end",
            [](test::TestServer& s, const std::string&, const std::string&) {
              const PackRef pack = serve_named(s, R"({"format":1,"objects":[]})");
              return std::pair{pack, "pack: " + pack_path(pack.sha256) + ": the index has no line end"};
            }},
        FetchFailure{"an_index_that_lies_about_its_objects",
                     [](test::TestServer& s, const std::string&, const std::string& b) {
                       const PackRef pack = serve_named(s, b + "tail");
                       return std::pair{pack, std::string("pack: the objects end at ")};
                     }},
        FetchFailure{"an_index_that_is_not_json",
                     [](test::TestServer& s, const std::string&, const std::string&) {
                       const PackRef pack = serve_named(s, "not json\n");
                       return std::pair{pack, std::string("pack: the index is not JSON: ")};
                     }}),
    [](const testing::TestParamInfo<FetchFailure>& info) { return std::string(info.param.name); });

// The size limit is asked before the request.
TEST_F(PackFetch, a_pack_beyond_the_limit_is_never_asked_for) {
  const PackRef pack = serve_pack(pack_bytes(objects));
  FetchedPacks packs(folder());
  EXPECT_TRUE(
      test::throws<PackError>([&] { packs.fetch(http, base_url(), pack, -1); },
                              "pack: " + pack_path(pack.sha256) + ": larger than MAX_DECOMPRESSED_SIZE"));
  EXPECT_TRUE(server.requests().empty());
}

struct BadObject {
  const char* name;
  // Spoils the stored object `stored` in place.
  void (*spoil)(Stored& stored);
  std::size_t which;
};

class PackBadObject : public PackFetch, public testing::WithParamInterface<BadObject> {};

// An object of a pack that does not give what its name says drops the
// whole pack: nothing more is taken from it, and its file goes at once.
TEST_P(PackBadObject, drops_the_pack_at_once) {
  std::vector<Stored> spoilt = objects;
  GetParam().spoil(spoilt[GetParam().which]);
  const PackRef pack = serve_pack(pack_bytes(spoilt));
  FetchedPacks packs(folder());
  packs.fetch(http, base_url(), pack, 1 << 20);
  const std::string& name = objects[GetParam().which].object.sha256;
  const std::uint64_t length = spoilt[GetParam().which].object.length;
  std::string object;
  EXPECT_FALSE(packs.take(name, length, object));
  EXPECT_EQ(object, "");
  EXPECT_EQ(packs.size(), 0u);
  // The sound objects too are no longer given.
  const std::size_t other = GetParam().which == 0 ? 1 : 0;
  EXPECT_FALSE(packs.holds(objects[other].object.sha256));
  EXPECT_FALSE(packs.take(objects[other].object.sha256, objects[other].object.length, object));
  EXPECT_TRUE(pack_files_below(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackBadObject,
    testing::Values(BadObject{"plain_with_a_wrong_byte", [](Stored& s) { s.bytes = flip(s.bytes, 7); }, 0},
                    BadObject{"gzip_that_decodes_to_other_bytes",
                              [](Stored& s) {
                                s.bytes = test::gzip(flip(test::text_bytes(30'000, 2), 9));
                                s.object.stored_length = s.bytes.size();
                              },
                              1},
                    BadObject{"gzip_that_decodes_past_its_length",
                              [](Stored& s) {
                                s.bytes += test::gzip("more");
                                s.object.stored_length = s.bytes.size();
                              },
                              1},
                    BadObject{"gzip_that_decodes_to_fewer_than_its_length",
                              [](Stored& s) { s.object.length += 1; }, 1},
                    BadObject{"not_gzip", [](Stored& s) { s.bytes = std::string(s.bytes.size(), 'g'); }, 1},
                    BadObject{"plain_of_another_length",
                              [](Stored& s) {
                                s.bytes += "x";
                                s.object.length += 1;
                                s.object.stored_length += 1;
                              },
                              2}),
    [](const testing::TestParamInfo<BadObject>& info) { return std::string(info.param.name); });

TEST_F(PackFetch, an_object_longer_than_asked_for_drops_the_pack) {
  FetchedPacks packs(folder());
  packs.fetch(http, base_url(), serve_pack(pack_bytes(objects)), 1 << 20);
  std::string object;
  EXPECT_FALSE(packs.take(sha256_hex(noise), noise.size() - 1, object));
  EXPECT_EQ(packs.size(), 0u);
}

// The receiver's own failure (a full disk) is not the pack's: it passes on
// and the pack stays.
TEST_F(PackFetch, a_failure_of_the_receiver_passes_on_and_keeps_the_pack) {
  FetchedPacks packs(folder());
  packs.fetch(http, base_url(), serve_pack(pack_bytes(objects)), 1 << 20);
  EXPECT_TRUE(test::throws<std::runtime_error>(
      [&] {
        packs.stream(sha256_hex(text), text.size(),
                     [](std::string_view) { throw std::runtime_error("full"); });
      },
      "full"));
  EXPECT_EQ(packs.size(), 1u);
  std::string object;
  EXPECT_TRUE(packs.take(sha256_hex(text), text.size(), object));
  EXPECT_EQ(object, text);
}

// One pack that fails leaves the others: each is fetched on its own.
TEST_F(PackFetch, fetch_each_drops_a_failing_pack_and_goes_on) {
  const PackRef good = serve_pack(pack_bytes({objects[0]}));
  const PackRef missing{std::string(64, 'd'), 100, 2, 1, 100};
  const PackRef other = serve_pack(pack_bytes({objects[1]}));
  FetchedPacks packs(folder());
  std::vector<std::uint64_t> seen;
  packs.fetch_each(http, base_url(), {good, missing, other}, 1 << 20,
                   [&](std::uint64_t bytes) { seen.push_back(bytes); });
  EXPECT_EQ(packs.size(), 2u);
  EXPECT_TRUE(packs.holds(sha256_hex(noise)));
  EXPECT_TRUE(packs.holds(sha256_hex(text)));
  EXPECT_EQ(pack_files_below(dir.path()).size(), 2u);
  // The bar's count never goes back, and ends at all the packs' bytes.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), good.size + missing.size + other.size);
}

// --- Left by a run ended by force -----------------------------------------

TEST(LeftPackFiles, only_the_packs_files_in_the_folder_itself_go) {
  test::TempDir dir;
  const std::vector<std::string> gone = {".tmp_upd_pack_abcd1234", ".tmp_upd_pack_0_9_z___"};
  const std::vector<std::string> kept = {
      ".tmp_upd_pack_listed00",  // a game file of that name
      ".tmp_upd_pack_WXYZ9999",  // not of the form
      ".tmp_upd_pack_abcd123",      ".tmp_upd_pack_abcd12345", ".tmp_upd_abcd1234",
      "sub/.tmp_upd_pack_abcd1234",  // not in the folder itself
  };
  for (const std::string& name : gone) dir.write(name, "left");
  for (const std::string& name : kept) dir.write(name, "kept");
  fs::create_directory(dir.file(".tmp_upd_pack_folder00"));
  std::vector<std::string> asked;
  remove_left_pack_files(platform::utf8_from_path(dir.path()), [&](std::string_view name) {
    asked.emplace_back(name);
    return same_letters(name, ".TMP_UPD_PACK_LISTED00");
  });
  for (const std::string& name : gone) EXPECT_FALSE(fs::exists(dir.file(name))) << name;
  for (const std::string& name : kept) EXPECT_EQ(dir.read(name), "kept") << name;
  EXPECT_TRUE(fs::is_directory(dir.file(".tmp_upd_pack_folder00")));
  // Only names of the form are looked up in the listing.
  for (const std::string& name : asked) EXPECT_TRUE(is_pack_temporary_name(name)) << name;
}

#ifndef _WIN32
TEST(LeftPackFiles, a_link_of_that_name_and_what_it_names_stay) {
  test::TempDir dir;
  test::TempDir outside;
  outside.write("target", "outside");
  fs::create_symlink(outside.file("target"), dir.file(".tmp_upd_pack_link0000"));
  remove_left_pack_files(platform::utf8_from_path(dir.path()), [](std::string_view) { return false; });
  EXPECT_TRUE(fs::is_symlink(dir.file(".tmp_upd_pack_link0000")));
  EXPECT_EQ(outside.read("target"), "outside");
}
#endif

// A run ended by force while its pack arrives leaves the pack's file, of
// the form that the next run sweeps.
TEST_F(PackFetch, a_fetch_ended_by_force_leaves_a_file_that_the_sweep_removes) {
  const std::string bytes = pack_bytes(objects);
  const PackRef pack{sha256_hex(bytes), bytes.size(), 2, 3, bytes.size()};
  std::atomic<bool> killed{false};
  // A server of its own, which ends before `killed` does.
  test::TestServer stalling;
  stalling.handle("/key/" + pack_path(pack.sha256),
                  [&](const test::HttpRequest&, test::HttpResponse& response) {
                    response.set_chunked_content_provider(
                        "application/octet-stream", [&](std::size_t offset, test::HttpDataSink& sink) {
                          if (offset == 0) return sink.write(bytes.data(), bytes.size() / 2);
                          // The rest never comes while the fetch lives.
                          for (int i = 0; i < 500 && !killed; ++i) std::this_thread::sleep_for(10ms);
                          return false;
                        });
                  });
  const test::TempDir install;
  const std::string ready = platform::utf8_from_path(dir.file("ready"));
  {
    test::ChildProcess fetcher(UPDATER_STATE_PROBE,
                               {"pack", platform::utf8_from_path(install.path()), stalling.url() + "key/",
                                pack.sha256, std::to_string(pack.size), ready});
    ASSERT_TRUE(fetcher.started());
    ASSERT_TRUE(test::wait_for_file(ready));
    fetcher.kill_now();
  }
  killed = true;
  const std::vector<std::string> left = pack_files_below(install.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(is_pack_temporary_name(left[0])) << left[0];
  remove_left_pack_files(platform::utf8_from_path(install.path()), [](std::string_view) { return false; });
  EXPECT_TRUE(pack_files_below(install.path()).empty());
}

// --- Whole runs ---------------------------------------------------------

const std::string access_key = "5a656c74682e4d61696e0000000000000000000000000000000000000000abcd";
const std::string client = "Zelth.Main";
constexpr std::size_t chunk_from = 64 * 1024;
const ChunkParameters parameters = ChunkParameters::for_average(ChunkParameters::smallest_average);

std::string with_insertion(const std::string& data, std::size_t at, const std::string& inserted) {
  return data.substr(0, at) + inserted + data.substr(at);
}
std::string with_rewrite(std::string data, std::size_t at, const std::string& region) {
  data.replace(at, region.size(), region);
  return data;
}
Files with(Files files, const std::string& path, const std::string& content) {
  for (auto& [name, bytes] : files) {
    if (name == path) {
      bytes = content;
      return files;
    }
  }
  files.emplace_back(path, content);
  return files;
}
const std::string& content_of(const Files& files, const std::string& path) {
  for (const auto& [name, bytes] : files) {
    if (name == path) return bytes;
  }
  throw std::runtime_error("no " + path);
}

// Three releases: the second inserts into the noise archive, changes the
// readme and adds a map; the third rewrites part of the text archive,
// changes a map and the readme again.
const Files release1 = {{"data/big.pak", test::noise_bytes(200'000, 11)},
                        {"data/text.pak", test::text_bytes(150'000, 12)},
                        {"readme.txt", "Release one.\n"},
                        {"maps/a.txt", test::text_bytes(3000, 13)},
                        {"maps/b.txt", test::text_bytes(5000, 14)},
                        {"bin/c.bin", test::noise_bytes(2000, 15)}};
const Files release2 = with(
    with(with(release1, "data/big.pak",
              with_insertion(content_of(release1, "data/big.pak"), 100'000, test::noise_bytes(5000, 21))),
         "readme.txt", "Release two.\n"),
    "maps/new.txt", test::text_bytes(4000, 22));
const Files release3 =
    with(with(with(release2, "data/text.pak",
                   with_rewrite(content_of(release2, "data/text.pak"), 60'000, test::text_bytes(3000, 31))),
              "maps/b.txt", test::text_bytes(5000, 32)),
         "readme.txt", "Release three.\n");
const std::vector<const Files*> releases = {&release1, &release2, &release3};

// How a test spoils the pack of the release it publishes.
struct Spoil {
  // Changes the objects before the pack is made and named: a pack that the
  // publisher got wrong.
  void (*objects)(std::vector<Stored>& objects) = nullptr;
  // Serves something else than the pack `bytes` at `path`.
  void (*served)(test::TestServer& server, const std::string& path, const std::string& bytes) = nullptr;
};

// A client folder published release after release, as the publisher lays
// it out: the whole files (with a gzip copy of each chunked one), the
// chunk store with each large file's chunks and list, and from the second
// release on one pack of what the release added. Every entry names the
// packs that hold its objects.
class PackedSite {
 public:
  PackedSite(test::TestServer& server, const test::TestKeyPair& keys) : server_(server), keys_(keys) {}

  static std::string in_folder(const std::string& rel) { return "/" + access_key + "/" + rel; }

  void publish(std::uint64_t number, const Files& files, const Spoil& spoil = {}) {
    ordered_json manifest = ordered_json::object();
    std::vector<Stored> added;
    std::vector<std::vector<std::string>> names_of;
    for (const auto& [path, content] : files) {
      ordered_json entry = {{"hash", get_md5_bytes(content)}, {"size", content.size()}};
      std::vector<Stored> mine;
      if (content.size() >= chunk_from) {
        const std::string gz = test::gzip(content);
        server_.serve(in_folder(path + ".gz"), gz);
        entry["compressed"] = true;
        entry["compressed_hash"] = get_md5_bytes(gz);
        ChunkList list;
        list.parameters = parameters;
        list.size = content.size();
        std::uint64_t start = 0;
        for (const std::uint64_t end : chunk_ends(content, parameters)) {
          Stored chunk = stored_object(content.substr(start, end - start));
          list.chunks.push_back({start, chunk.object.length, chunk.object.sha256, chunk.object.storage,
                                 chunk.object.stored_length});
          server_.serve(in_folder(chunk_object_path(list.chunks.back())), chunk.bytes);
          mine.push_back(std::move(chunk));
          start = end;
        }
        const std::string text = chunk_list_text(list);
        server_.serve(in_folder(chunk_list_path(sha256_hex(text))), text);
        entry["chunk_list"] = sha256_hex(text);
        mine.insert(mine.begin(), stored_object(text, false));
      } else {
        mine.push_back(stored_object(content));
        entry["sha256"] = mine.back().object.sha256;
      }
      server_.serve(in_folder(path), content);
      std::vector<std::string> names;
      for (Stored& stored : mine) {
        names.push_back(stored.object.sha256);
        if (published_.insert(stored.object.sha256).second) added.push_back(std::move(stored));
      }
      names_of.push_back(std::move(names));
      manifest[path] = std::move(entry);
    }
    if (number > 1 && !added.empty()) {
      if (spoil.objects) spoil.objects(added);
      const std::string bytes = pack_bytes(added);
      PackRef pack{sha256_hex(bytes), bytes.size(), number, 0, 0};
      for (const Stored& stored : added)
        held_in_[stored.object.sha256] = {pack.sha256, stored.object.stored_length};
      packs_[number] = pack;
      bytes_[number] = bytes;
      if (spoil.served) {
        spoil.served(server_, in_folder(pack_path(pack.sha256)), bytes);
      } else {
        server_.serve(in_folder(pack_path(pack.sha256)), bytes);
      }
    }
    // Each entry's packs, in the order of its objects.
    std::size_t i = 0;
    for (auto& [path, entry] : manifest.items()) {
      std::vector<PackRef> refs;
      for (const std::string& name : names_of[i]) {
        const auto held = held_in_.find(name);
        if (held == held_in_.end()) continue;
        auto ref = std::find_if(refs.begin(), refs.end(),
                                [&](const PackRef& r) { return r.sha256 == held->second.first; });
        if (ref == refs.end()) {
          const auto pack = std::find_if(packs_.begin(), packs_.end(), [&](const auto& p) {
            return p.second.sha256 == held->second.first;
          });
          refs.push_back(pack->second);
          ref = refs.end() - 1;
        }
        ref->objects += 1;
        ref->bytes += held->second.second;
      }
      ManifestEntry typed = ManifestEntry::parse(path, entry);
      typed.packs = refs;
      entry = typed.to_json();
      ++i;
    }
    const std::string text = manifest.dump();
    server_.serve(in_folder("manifest.json"), text);
    server_.serve(in_folder("manifest.json.sig"), keys_.sign_hex(text) + "\n");
    const std::string document =
        release_metadata_document({access_key, number, sha256_hex(text), std::nullopt});
    server_.serve(in_folder(std::string(release_metadata_filename)),
                  release_metadata_file(keys_.sign_hex(release_metadata_message(document)), document));
  }

  // Where release `number`'s pack lies, below the client folder.
  std::string pack_of(std::uint64_t number) const { return pack_path(packs_.at(number).sha256); }
  // Its bytes.
  const std::string& pack_bytes_of(std::uint64_t number) const { return bytes_.at(number); }

 private:
  test::TestServer& server_;
  const test::TestKeyPair& keys_;
  std::set<std::string> published_;
  // Each object that a pack holds: the pack's name and the object's stored bytes.
  std::map<std::string, std::pair<std::string, std::uint64_t>> held_in_;
  std::map<std::uint64_t, PackRef> packs_;
  std::map<std::uint64_t, std::string> bytes_;
};

const std::vector<std::string> documents = {std::string(release_metadata_filename), "manifest.json",
                                            "manifest.json.sig"};

class PackRun : public testing::Test {
 protected:
  PackRun() : scope_(test_config()), http_(short_timeouts()) {}

  Config test_config() const {
    Config c = builtin_config();
    c.SERVER_ADDRESS = "127.0.0.1";
    c.SERVER_PORT = std::to_string(server_.port());
    c.USE_HTTPS = false;
    c.CLIENT_KEYS = {{client, access_key}};
    c.DEFAULT_CLIENT = client;
    c.SIGNING_PUBLIC_KEY = keys_.public_hex();
    c.REQUIRE_SIGNATURE = true;
    c.CHECK_RELEASE_METADATA = true;
    StartContext start;
    start.mode = RunMode::Development;
    start.program_dir = install_.path().string();
    start.working_dir = start.program_dir;
    derive_paths(c, start);
    return c;
  }

  // The game files of `files` in the installation folder, and `recorded`
  // as this client's release at its last success.
  void installed(const Files& files, std::optional<std::uint64_t> recorded) {
    for (const auto& [path, content] : files) install_.write(path, content);
    if (recorded)
      install_.write(std::string(release_record_filename),
                     access_key + " " + std::to_string(*recorded) + "\n");
  }

  // Publishes releases 1 to `last`, the last one spoilt by `spoil`.
  void publish_up_to(std::uint64_t last, const Spoil& spoil = {}) {
    for (std::uint64_t n = 1; n <= last; ++n) site_.publish(n, *releases[n - 1], n == last ? spoil : Spoil{});
  }

  RunOutcome run(test::RecordingWindow& window) { return update_process(http_, window); }

  // The paths below the client folder requested so far, in order.
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    const std::string prefix = "/" + access_key + "/";
    for (const auto& request : server_.requests())
      out.push_back(request.target.starts_with(prefix) ? request.target.substr(prefix.size())
                                                       : request.target);
    return out;
  }

  // The installation holds exactly `files` besides the updater's own
  // files, byte for byte, and no temporary file of any kind.
  void expect_installed(const Files& files) const {
    std::map<std::string, std::string> expected(files.begin(), files.end());
    std::map<std::string, std::string> found = test::tree_contents(install_.path());
    for (const std::string_view own :
         {folder_lock_filename, install_record_filename, release_record_filename})
      found.erase(std::string(own));
    EXPECT_EQ(found.size(), expected.size());
    for (const auto& [path, content] : expected) {
      const auto it = found.find(path);
      ASSERT_NE(it, found.end()) << path;
      EXPECT_TRUE(it->second == content) << path << " differs";
    }
    EXPECT_TRUE(pack_files_below(install_.path()).empty());
  }

  test::TempDir install_;
  test::TestServer server_;
  test::TestKeyPair keys_;
  PackedSite site_{server_, keys_};
  test::ConfigScope scope_;
  HttpClient http_;
};

TEST_F(PackRun, one_release_behind_takes_every_change_from_one_pack) {
  publish_up_to(2);
  installed(release1, 1);
  test::RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  expect_installed(release2);
  std::vector<std::string> expected = documents;
  expected.push_back(site_.pack_of(2));
  EXPECT_EQ(requested(), expected);
  // The statuses of a run without packs, the bar's steps too.
  const std::vector<std::string> statuses = window.statuses();
  const std::vector<std::string> downloads(
      std::find(statuses.begin(), statuses.end(), "Downloading (1/3): data/big.pak"), statuses.end());
  EXPECT_EQ(downloads,
            (std::vector<std::string>{"Downloading (1/3): data/big.pak", "Downloading (2/3): readme.txt",
                                      "Downloading (3/3): maps/new.txt",
                                      "Client 'Zelth.Main' is up to date! Ready to play."}));
  // The release is recorded for the next run, and the record of the
  // installed files holds the game's files alone.
  EXPECT_EQ(recorded_release(release_record_path(), access_key), 2u);
  const std::optional<InstallRecord> record = read_install_record(install_record_path());
  ASSERT_TRUE(record);
  std::vector<RecordedFile> game;
  for (const auto& [path, content] : release2) game.push_back({path, get_md5_bytes(content)});
  EXPECT_EQ(record->files, game);
}

// A file that changed entirely has all its chunks in the pack: it is
// built from them rather than fetched whole once more.
TEST_F(PackRun, a_file_changed_entirely_is_built_from_the_pack) {
  const Files second = with(release1, "data/big.pak", test::noise_bytes(200'000, 99));
  site_.publish(1, release1);
  site_.publish(2, second);
  installed(release1, 1);
  test::RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  expect_installed(second);
  std::vector<std::string> expected = documents;
  expected.push_back(site_.pack_of(2));
  EXPECT_EQ(requested(), expected);
}

struct Behind {
  const char* name;
  std::size_t installed;  // the release whose files the player has; 0 for none
  std::optional<std::uint64_t> recorded;
  std::vector<std::uint64_t> packs;  // the releases whose packs are fetched
  std::vector<std::string> also;     // whatever else is fetched
};

class PackChoiceInARun : public PackRun, public testing::WithParamInterface<Behind> {};

// A player takes the packs that the cost says, and only those: one
// release behind the last pack, further behind every pack since, and with
// nothing recorded whatever pays for what it lacks.
TEST_P(PackChoiceInARun, fetches_the_packs_that_the_cost_says) {
  publish_up_to(3);
  if (GetParam().installed > 0) installed(*releases[GetParam().installed - 1], GetParam().recorded);
  test::RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  expect_installed(release3);
  std::vector<std::string> expected = documents;
  for (const std::uint64_t pack : GetParam().packs) expected.push_back(site_.pack_of(pack));
  expected.insert(expected.end(), GetParam().also.begin(), GetParam().also.end());
  EXPECT_EQ(requested(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackChoiceInARun,
                         testing::Values(Behind{"one_release_behind", 2, 2, {3}, {}},
                                         Behind{"two_releases_behind", 1, 1, {2, 3}, {}},
                                         Behind{"nothing_recorded_one_behind", 2, std::nullopt, {3}, {}},
                                         Behind{"nothing_recorded_two_behind", 1, std::nullopt, {2, 3}, {}},
                                         // The second release's pack would give the new map alone.
                                         Behind{"nothing_installed",
                                                0,
                                                std::nullopt,
                                                {3},
                                                {"data/big.pak.gz", "data/text.pak.gz", "maps/a.txt",
                                                 "bin/c.bin", "maps/new.txt"}}),
                         [](const testing::TestParamInfo<Behind>& info) {
                           return std::string(info.param.name);
                         });

struct RunFallback {
  const char* name;
  Spoil spoil;
};

// The new map, the pack's last object, decodes to other bytes.
void spoil_the_new_map(std::vector<Stored>& objects) {
  Stored& last = objects.back();
  last.bytes = test::gzip(flip(content_of(release2, "maps/new.txt"), 3));
  last.object.stored_length = last.bytes.size();
}

class PackFallbackInARun : public PackRun, public testing::WithParamInterface<RunFallback> {};

// Whatever is wrong with the pack, the run installs the release: what the
// pack would have given is fetched one by one.
TEST_P(PackFallbackInARun, installs_the_release_all_the_same) {
  publish_up_to(2, GetParam().spoil);
  installed(release1, 1);
  test::RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  expect_installed(release2);
  const std::vector<std::string> asked = requested();
  // The pack, then what it failed to give, one by one.
  ASSERT_GT(asked.size(), documents.size() + 1);
  EXPECT_EQ(asked[documents.size()], site_.pack_of(2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackFallbackInARun,
    testing::Values(
        RunFallback{"missing",
                    {nullptr, [](test::TestServer& s, const std::string& p,
                                 const std::string&) { s.serve(p, "gone", 404); }}},
        RunFallback{"wrong_bytes",
                    {nullptr, [](test::TestServer& s, const std::string& p,
                                 const std::string& b) { s.serve(p, flip(b, b.size() / 2)); }}},
        RunFallback{"larger_than_declared",
                    {nullptr, [](test::TestServer& s, const std::string& p,
                                 const std::string& b) { s.serve(p, b + std::string(4096, 'x')); }}},
        RunFallback{"shorter_than_declared",
                    {nullptr, [](test::TestServer& s, const std::string& p,
                                 const std::string& b) { s.serve(p, b.substr(0, b.size() - 100)); }}},
        // The index gives the first object's stored bytes to the second.
        RunFallback{"a_lying_index",
                    {[](std::vector<Stored>& objects) {
                       std::swap(objects[0].bytes, objects[1].bytes);
                       std::swap(objects[0].object.stored_length, objects[1].object.stored_length);
                       std::swap(objects[0].object.length, objects[1].object.length);
                     },
                     nullptr}},
        // The new list of the noise archive, the first object, and the new
        // map, the last.
        RunFallback{
            "a_list_that_fails_its_sha256",
            {[](std::vector<Stored>& objects) { objects.front().bytes = flip(objects.front().bytes, 3); },
             nullptr}},
        RunFallback{
            "a_chunk_that_fails_its_sha256",
            {[](std::vector<Stored>& objects) { objects[1].bytes = flip(objects[1].bytes, 3); }, nullptr}},
        RunFallback{"a_small_file_that_fails_its_sha256", {spoil_the_new_map, nullptr}}),
    [](const testing::TestParamInfo<RunFallback>& info) { return std::string(info.param.name); });

// The pack's file goes with a run that fails after it was fetched.
TEST_F(PackRun, the_pack_s_file_is_gone_after_a_failed_run) {
  publish_up_to(2, {spoil_the_new_map, nullptr});
  // Nor can the new map be had whole.
  server_.serve(PackedSite::in_folder("maps/new.txt"), "gone", 404);
  installed(release1, 1);
  test::RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Failed);
  EXPECT_EQ(window.statuses().back().substr(0, 7), "Error: ");
  EXPECT_TRUE(pack_files_below(install_.path()).empty());
  EXPECT_TRUE(test::leftovers(install_.path()).empty());
  // The files before it are in.
  EXPECT_EQ(install_.read("readme.txt"), "Release two.\n");
}

#ifndef _WIN32
// While the pack arrives, a folder that the release adds a file to turns
// into a link out of the installation folder: the file is refused, and
// the pack's file goes with the refused run.
TEST_F(PackRun, the_pack_s_file_is_gone_after_a_refused_run) {
  test::TempDir outside;
  Files second = with(release2, "extra/new.txt", "extra");
  site_.publish(1, release1);
  site_.publish(2, second);
  const std::string pack = PackedSite::in_folder(site_.pack_of(2));
  const std::string served = site_.pack_bytes_of(2);
  const fs::path link = install_.file("extra");
  const fs::path target = outside.path();
  server_.handle(pack, [served, link, target](const test::HttpRequest&, test::HttpResponse& response) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    response.set_content(served, "application/octet-stream");
  });
  installed(release1, 1);
  test::RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Security);
  EXPECT_EQ(window.statuses().back(), "Security error: Path escapes game folder: 'extra/new.txt'");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(pack_files_below(install_.path()).empty());
}
#endif

// The pack's bytes move the bar within the first file's step, and the
// first file's own bytes never take it back.
TEST_F(PackRun, the_pack_s_bytes_move_the_bar_before_the_first_file) {
  publish_up_to(2);
  const std::string pack = PackedSite::in_folder(site_.pack_of(2));
  const std::string served = site_.pack_bytes_of(2);
  server_.handle(pack, [served](const test::HttpRequest&, test::HttpResponse& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [served](std::size_t offset, test::HttpDataSink& sink) {
                                            if (offset >= served.size()) {
                                              sink.done();
                                              return true;
                                            }
                                            // Half, a pause longer than the pacing of the postings,
                                            // one byte, and the rest.
                                            const std::size_t half = served.size() / 2;
                                            if (offset == half) {
                                              std::this_thread::sleep_for(3 * step_progress_interval);
                                              return sink.write(served.data() + offset, 1);
                                            }
                                            const std::size_t end = offset < half ? half : served.size();
                                            return sink.write(served.data() + offset, end - offset);
                                          });
  });
  installed(release1, 1);
  test::RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  expect_installed(release2);
  const auto first = static_cast<std::size_t>(
      std::find(window.events.begin(), window.events.end(), "status: Downloading (1/3): data/big.pak") -
      window.events.begin());
  const auto second = static_cast<std::size_t>(
      std::find(window.events.begin(), window.events.end(), "status: Downloading (2/3): readme.txt") -
      window.events.begin());
  ASSERT_LT(first, window.events.size());
  ASSERT_FALSE(window.step_progress.empty());
  std::int64_t last = 0;
  for (const auto& posted : window.step_progress) {
    if (posted.after_events > second) break;
    EXPECT_GT(posted.after_events, first + 1);
    EXPECT_GT(posted.parts, last);
    last = posted.parts;
  }
  // The posting after the pause shows the pack's first half.
  EXPECT_GE(window.step_progress.front().parts, step_parts / 2 - 10);
  EXPECT_LT(window.step_progress.front().parts, step_parts);
}

TEST_F(PackRun, a_pack_s_file_left_by_a_run_ended_by_force_goes_with_the_next_run) {
  publish_up_to(2);
  installed(release2, 2);
  install_.write(".tmp_upd_pack_k1lled00", "what a killed run left");
  test::RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  expect_installed(release2);
  EXPECT_EQ(requested(), documents);
}

TEST_F(PackRun, a_game_file_of_that_form_is_a_game_file) {
  const Files game = with(release1, ".tmp_upd_pack_gamefile", "the game's own");
  site_.publish(1, game);
  installed(game, 1);
  test::RecordingWindow window(client);
  EXPECT_EQ(run(window), RunOutcome::Success);
  EXPECT_EQ(install_.read(".tmp_upd_pack_gamefile"), "the game's own");
  EXPECT_EQ(requested(), documents);
}

}  // namespace
}  // namespace updater
