#include "tools/publish/chunk_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "engine/chunked_download.hpp"
#include "engine/digest.hpp"
#include "engine/gzip.hpp"
#include "engine/sha256.hpp"
#include "tests/support/files.hpp"
#include "tests/support/generated_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "tools/publish/game_tree.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using publish::ChunkStore;
using publish::StoredFile;

const ChunkParameters parameters = ChunkParameters::for_average(ChunkParameters::smallest_average);

// Every object of the store, relative to the client folder.
std::set<std::string> store_objects(const fs::path& client) {
  std::set<std::string> objects;
  if (!fs::exists(client / chunk_store_folder)) return objects;
  for (const auto& entry : fs::recursive_directory_iterator(client / chunk_store_folder)) {
    if (!entry.is_directory()) objects.insert(entry.path().lexically_relative(client).generic_string());
  }
  return objects;
}

// Whether every object is held under the SHA-256 of the bytes it stands for.
void expect_every_object_matches_its_name(const fs::path& client) {
  for (const std::string& rel : store_objects(client)) {
    const std::string bytes = test::read_file(client / rel);
    std::string name = fs::path(rel).filename().string();
    std::string content = bytes;
    if (name.ends_with(".gz")) {
      name.resize(name.size() - 3);
      content = gunzip(bytes, 1 << 24);
    } else if (name.ends_with(".json")) {
      name.resize(name.size() - 5);
    }
    EXPECT_EQ(sha256_hex(content), name) << rel;
  }
}

class ChunkStoreTest : public testing::Test {
 protected:
  test::TempDir game, client;
  ChunkStore store{client.path().native()};

  StoredFile add(const std::string& rel, const std::string& bytes) {
    return store.add_file(game.write(rel, bytes).native(), parameters);
  }
};

TEST_F(ChunkStoreTest, stores_each_chunk_once_under_its_name_and_the_list_under_its_own) {
  const std::string data = test::noise_bytes(200'000, 1);
  // The same bytes twice over: the second half's chunks are the first's.
  const StoredFile stored = add("a.pak", data + data);
  EXPECT_EQ(stored.list.size, 400'000u);
  EXPECT_EQ(stored.list_sha256,
            sha256_hex(test::read_file(client.file(chunk_list_path(stored.list_sha256)))));
  std::set<std::string> names;
  for (const ChunkRef& chunk : stored.list.chunks) names.insert(chunk.sha256);
  EXPECT_LT(names.size(), stored.list.chunks.size());
  EXPECT_EQ(stored.new_chunks, names.size());
  // The list and one object per distinct chunk, nothing else: no temporary
  // file is left.
  EXPECT_EQ(store_objects(client.path()).size(), names.size() + 1);
  expect_every_object_matches_its_name(client.path());
  EXPECT_EQ(store.verify_list(stored.list_sha256, 400'000), stored.list);
}

TEST_F(ChunkStoreTest, gzips_a_chunk_only_where_that_pays) {
  const StoredFile noise = add("noise.pak", test::noise_bytes(100'000, 2));
  const StoredFile text = add("text.txt", test::text_bytes(100'000, 3));
  for (const ChunkRef& chunk : noise.list.chunks) {
    EXPECT_EQ(chunk.storage, ChunkStorage::Plain);
    EXPECT_EQ(chunk.stored_length, chunk.length);
  }
  for (const ChunkRef& chunk : text.list.chunks) {
    EXPECT_EQ(chunk.storage, ChunkStorage::Gzip);
    EXPECT_LT(chunk.stored_length, chunk.length / 2);
    EXPECT_EQ(fs::file_size(client.file(chunk_object_path(chunk))), chunk.stored_length);
  }
  expect_every_object_matches_its_name(client.path());
}

TEST_F(ChunkStoreTest, a_second_release_adds_only_the_chunks_around_its_change) {
  const std::string before = test::noise_bytes(400'000, 4);
  const StoredFile first = add("a.pak", before);
  EXPECT_EQ(first.new_chunks, first.list.chunks.size());
  const std::string after = before.substr(0, 200'000) + "inserted bytes" + before.substr(200'000);
  const StoredFile second = add("a.pak", after);
  EXPECT_GE(second.new_chunks, 1u);
  EXPECT_LE(second.new_chunks, 4u);
  EXPECT_LT(second.new_bytes, 40'000u);
  // Adding the same file again stores nothing new and names the same list.
  const StoredFile again = add("a.pak", after);
  EXPECT_EQ(again.new_chunks, 0u);
  EXPECT_EQ(again.list_sha256, second.list_sha256);
}

TEST_F(ChunkStoreTest, an_object_that_no_longer_holds_its_chunk_is_stored_anew) {
  const std::string data = test::noise_bytes(50'000, 5);
  const StoredFile first = add("a.pak", data);
  const fs::path damaged = client.file(chunk_object_path(first.list.chunks[1]));
  client.write(chunk_object_path(first.list.chunks[1]), "not the chunk");
  EXPECT_TRUE(test::throws<Failure>(
      [&] { store.verify_list(first.list_sha256, data.size()); },
      chunk_object_path(first.list.chunks[1]) + ": not the length that its list gives"));
  const StoredFile second = add("a.pak", data);
  EXPECT_EQ(second.new_chunks, 1u);
  EXPECT_EQ(store.verify_list(second.list_sha256, data.size()), first.list);
  expect_every_object_matches_its_name(client.path());
}

struct Damage {
  const char* name;
  // Damages the store holding `stored`; gives the message expected.
  std::string (*apply)(const test::TempDir& client, const StoredFile& stored);
};

class ChunkStoreVerify : public ChunkStoreTest, public testing::WithParamInterface<Damage> {};

TEST_P(ChunkStoreVerify, names_the_first_fault) {
  const StoredFile stored = add("t.txt", test::text_bytes(30'000, 6) + test::noise_bytes(30'000, 7));
  ASSERT_EQ(stored.list.chunks.front().storage, ChunkStorage::Gzip);
  const std::string message = GetParam().apply(client, stored);
  EXPECT_TRUE(test::throws<Failure>([&] { store.verify_list(stored.list_sha256, 60'000); }, message));
}

std::string flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkStoreVerify,
    testing::Values(Damage{"chunk_missing",
                           [](const test::TempDir& c, const StoredFile& s) {
                             const std::string rel = chunk_object_path(s.list.chunks.back());
                             fs::remove(c.file(rel));
                             return rel + ": missing from the chunk store";
                           }},
                    Damage{"plain_chunk_changed",
                           [](const test::TempDir& c, const StoredFile& s) {
                             const std::string rel = chunk_object_path(s.list.chunks.back());
                             c.write(rel, flipped(c.read(rel), 10));
                             return rel + ": does not hold the chunk of its name";
                           }},
                    Damage{"gzip_chunk_changed",
                           [](const test::TempDir& c, const StoredFile& s) {
                             const std::string rel = chunk_object_path(s.list.chunks.front());
                             c.write(rel, flipped(c.read(rel), 30));
                             return rel + ": does not hold the chunk of its name";
                           }},
                    Damage{"list_changed",
                           [](const test::TempDir& c, const StoredFile& s) {
                             const std::string rel = chunk_list_path(s.list_sha256);
                             c.write(rel, c.read(rel) + " ");
                             return rel + ": does not match its name";
                           }},
                    Damage{"list_missing",
                           [](const test::TempDir& c, const StoredFile& s) {
                             const std::string rel = chunk_list_path(s.list_sha256);
                             fs::remove(c.file(rel));
                             return rel + ": missing from the chunk store";
                           }}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(ChunkStoreTest, verify_refuses_a_list_made_for_a_file_of_another_size) {
  const StoredFile stored = add("a.pak", test::noise_bytes(20'000, 8));
  EXPECT_TRUE(test::throws<Failure>(
      [&] { store.verify_list(stored.list_sha256, 20'001); },
      chunk_list_path(stored.list_sha256) + ": chunk list: made for a file of 20000 bytes, not 20001"));
}

TEST_F(ChunkStoreTest, pruning_removes_only_what_no_kept_list_uses) {
  const std::string old_data = test::noise_bytes(300'000, 9);
  add("a.pak", old_data);
  const StoredFile release1_other = add("b.txt", test::text_bytes(60'000, 10));
  const StoredFile release2 = add("a.pak", old_data.substr(0, 150'000) + "new" + old_data.substr(150'000));
  const std::set<std::string> everything = store_objects(client.path());

  // A link in the store is removed as a link; what it points at stays.
  test::TempDir outside;
  outside.write("keep/me", "outside");
  fs::create_directory_symlink(outside.file("keep"), client.file("chunk-store/zz"));

  const std::set<std::string> used = store.objects_used({release2.list_sha256});
  std::set<std::string> expected_used{chunk_list_path(release2.list_sha256)};
  for (const ChunkRef& chunk : release2.list.chunks) expected_used.insert(chunk_object_path(chunk));
  EXPECT_EQ(used, expected_used);

  const std::vector<std::string> removed = store.prune(used);
  EXPECT_EQ(store_objects(client.path()), used);
  std::set<std::string> expected_removed{"chunk-store/zz"};
  for (const std::string& rel : everything) {
    if (!used.contains(rel)) expected_removed.insert(rel);
  }
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), expected_removed);
  EXPECT_TRUE(removed.size() > release1_other.list.chunks.size());
  EXPECT_EQ(test::read_file(outside.file("keep/me")), "outside");
  // Folders that held only removed chunks are gone.
  for (const auto& entry : fs::recursive_directory_iterator(client.file("chunk-store"))) {
    if (entry.is_directory()) {
      EXPECT_FALSE(fs::is_empty(entry.path())) << entry.path();
    }
  }
  EXPECT_EQ(store.verify_list(release2.list_sha256, 300'003), release2.list);
}

TEST_F(ChunkStoreTest, objects_used_refuses_a_list_that_is_not_in_the_store) {
  const std::string name(64, 'c');
  EXPECT_TRUE(test::throws<Failure>([&] { store.objects_used({name}); },
                                    chunk_list_path(name) + ": missing from the chunk store"));
}

// What the publisher stores, the updater rebuilds from: the same layout, the
// same cuts, gzip that the updater decodes.
TEST_F(ChunkStoreTest, an_updater_rebuilds_a_stored_file_from_its_old_copy) {
  const std::string before = test::text_bytes(200'000, 11) + test::noise_bytes(200'000, 12);
  add("a.pak", before);
  const std::string after = before.substr(0, 100'000) + "a change" + before.substr(100'000, 200'000) +
                            test::noise_bytes(5000, 13) + before.substr(300'000);
  const StoredFile stored = add("a.pak", after);
  test::TestServer server;
  for (const std::string& rel : store_objects(client.path())) {
    server.serve("/key/" + rel, test::read_file(client.file(rel)));
  }
  test::TempDir installation;
  installation.write("a.pak", before);
  ManifestEntry entry;
  entry.hash = get_md5_bytes(after);
  entry.size = DeclaredSize(after.size());
  entry.chunk_list = stored.list_sha256;
  HttpClient http;
  ASSERT_TRUE(
      install_chunked_download(http, server.url() + "key/", entry, installation.file("a.pak").native()));
  EXPECT_EQ(test::read_file(installation.file("a.pak")), after);
  // The list and the chunks around the two changes, one request each.
  EXPECT_LE(server.requests().size(), 1 + stored.new_chunks);
}

TEST(ChunkStoreFolder, a_game_tree_that_holds_it_at_its_root_is_refused) {
  const char* const refused[] = {"chunk-store/ab/cd", "Chunk-Store/x", "chunk-store"};
  for (const char* rel : refused) {
    test::TempDir game;
    game.write("fine.txt", "fine");
    game.write(rel, "bytes");
    EXPECT_TRUE(test::throws<publish::RefusedTree>(
        [&] { publish::scan_game_folder(game.path().native()); },
        "'" + std::string(rel) +
            "' lies in the folder of the chunk store, which the client folder holds itself"))
        << rel;
  }
  test::TempDir game;
  game.write("chunk-stores/x", "1");
  game.write("data/chunk-store/x", "2");
  game.write("chunk-store.txt", "3");
  EXPECT_EQ(publish::scan_game_folder(game.path().native()).size(), 3u);
}

}  // namespace
}  // namespace updater
