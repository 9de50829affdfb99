// What build makes of a large file: its copy and gzip copy as always, and
// besides them its chunks in the client folder's chunk store and its list,
// named in its entry. An updater that ignores the list installs the folder
// as before; one that holds an older copy rebuilds the new one from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/chunk_list.hpp"
#include "engine/download.hpp"
#include "engine/gzip.hpp"
#include "engine/server.hpp"
#include "engine/sha256.hpp"
#include "engine/signed_fetch.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tree.hpp"
#include "tools/publish/chunk_store.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/signing.hpp"
#include "tools/publish/verify.hpp"
#include "trust/confinement.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test::tree_contents;

std::string incompressible(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

std::string compressible(std::size_t n) {
  std::string s;
  for (unsigned line = 0; s.size() < n; ++line) s += "line " + std::to_string(line) + " of the script\n";
  s.resize(n);
  return s;
}

constexpr std::size_t MiB = std::size_t{1} << 20;

class ChunkedBuild : public testing::Test {
 protected:
  ChunkedBuild() {
    key_file_ = (keys_.path() / "key.pem").native();
    public_hex_ = publish::generate_key_file(key_file_);
  }

  fs::path build(const test::TempDir& game, const std::string& name,
                 std::uint64_t chunk_from = publish::default_chunking_threshold) {
    publish::BuildOptions options;
    options.game_dir = game.path().native();
    options.client_dir = (out_.path() / name).native();
    options.chunk_from = chunk_from;
    publish::build_client_folder(options, publish::SigningKey::load(key_file_));
    return options.client_dir;
  }

  // The signed manifest of the client folder served by `server`, as the
  // updater reads it, with the updater's settings for `install`.
  ordered_json fetch_manifest(test::TestServer& server, const fs::path& client,
                              const test::TempDir& install) {
    for (const auto& [rel, bytes] : tree_contents(client))
      server.serve("/" + access_key_ + "/" + encode_url_path(rel), bytes);
    Config c = builtin_config();
    c.SIGNING_PUBLIC_KEY = public_hex_;
    c.REQUIRE_SIGNATURE = true;
    c.BASE_PATH = install.path().native();
    scope_.emplace(c);
    return _fetch_verified_manifest(http_, folder_url(server));
  }

  std::string folder_url(test::TestServer& server) const { return server.url() + access_key_ + "/"; }

  // Downloads every entry of `manifest` into the install folder as the
  // download phase does, the entry's chunk list kept or dropped.
  void download_all(test::TestServer& server, const ordered_json& manifest, bool keep_chunk_list) {
    for (const auto& [rel, value] : manifest.items()) {
      ManifestEntry entry = ManifestEntry::parse(rel, value);
      // An updater that does not know them ignores these members.
      if (!keep_chunk_list) {
        entry.chunk_list.reset();
        entry.sha256.reset();
        entry.packs.clear();
      }
      const std::string local = sanitize_manifest_rel_path(std::string_view(rel));
      fs::create_directories(fs::path(local).parent_path());
      _download_file(http_, folder_url(server), rel, entry, local);
    }
  }

  test::TempDir keys_;
  test::TempDir out_;
  std::string key_file_;
  std::string public_hex_;
  const std::string access_key_ = std::string(64, 'a');
  HttpClient http_;
  std::optional<test::ConfigScope> scope_;
};

TEST_F(ChunkedBuild, files_from_the_size_given_are_cut_and_their_entries_name_lists_held_in_the_store) {
  test::TempDir game;
  const std::uint64_t from = 2 * MiB;
  struct Case {
    const char* rel;
    std::string bytes;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"below.pak", incompressible(from - 1, 1), false},
      {"at.pak", incompressible(from, 2), true},
      {"data/above.txt", compressible(3 * MiB), true},
      {"small.ini", "x=1\n", false},
  };
  for (const auto& c : cases) game.write(c.rel, c.bytes);
  const fs::path client = build(game, "client", from);

  const ordered_json manifest = ordered_json::parse(test::read_file(client / "manifest.json"));
  const publish::ChunkStore store(client.native());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const ManifestEntry entry = ManifestEntry::parse(c.rel, manifest.at(c.rel));
    ASSERT_EQ(entry.chunk_list.has_value(), c.cut);
    // The whole file is published as always.
    EXPECT_EQ(test::read_file(client / c.rel), c.bytes);
    if (!c.cut) continue;
    // The list lies under its own SHA-256 and every chunk it names holds
    // its bytes: together they give the file back.
    const std::string text = test::read_file(client / chunk_list_path(*entry.chunk_list));
    EXPECT_EQ(sha256_hex(text), *entry.chunk_list);
    const ChunkList list = store.verify_list(*entry.chunk_list, c.bytes.size());
    EXPECT_EQ(list.parameters, ChunkParameters::for_average(publish::default_average_chunk));
    EXPECT_GT(list.chunks.size(), 1u);
    std::string joined;
    for (const auto& chunk : list.chunks) {
      const std::string stored = test::read_file(client / chunk_object_path(chunk));
      joined += chunk.storage == ChunkStorage::Gzip ? gunzip(stored, chunk.length) : stored;
    }
    EXPECT_EQ(joined, c.bytes);
  }
}

TEST_F(ChunkedBuild, identical_large_files_share_their_chunks_and_list) {
  test::TempDir game;
  const std::string bytes = incompressible(3 * MiB, 7);
  game.write("a.pak", bytes);
  game.write("copies/b.pak", bytes);
  const fs::path client = build(game, "client");
  const ordered_json manifest = ordered_json::parse(test::read_file(client / "manifest.json"));
  EXPECT_EQ(manifest.at("a.pak").at("chunk_list"), manifest.at("copies/b.pak").at("chunk_list"));
  const ChunkList list =
      publish::ChunkStore(client.native())
          .verify_list(manifest.at("a.pak").at("chunk_list").get<std::string>(), bytes.size());
  std::size_t objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(client / chunk_store_folder))
    if (entry.is_regular_file()) ++objects;
  EXPECT_EQ(objects, list.chunks.size() + 1);
}

TEST_F(ChunkedBuild, an_updater_that_ignores_the_chunk_list_installs_the_folder_as_before) {
  test::TempDir game;
  game.write("archive.pak", incompressible(3 * MiB, 3));
  game.write("scripts/all.txt", compressible(2 * MiB));
  game.write("readme.txt", "hello\n");
  const fs::path client = build(game, "client");

  test::TestServer server;
  test::TempDir install;
  const ordered_json manifest = fetch_manifest(server, client, install);
  ASSERT_TRUE(manifest.at("archive.pak").contains("chunk_list"));
  download_all(server, manifest, false);
  EXPECT_EQ(tree_contents(install.path()), tree_contents(game.path()));
  for (const auto& request : server.requests())
    EXPECT_EQ(request.target.find(std::string(chunk_store_folder)), std::string::npos) << request.target;
}

TEST_F(ChunkedBuild, an_older_copy_is_rebuilt_from_its_chunks_into_the_new_file_byte_for_byte) {
  // The archive changes in one place in its middle; the script gains an
  // insertion that shifts everything after it.
  const std::string archive = incompressible(6 * MiB, 4);
  std::string new_archive = archive;
  for (std::size_t i = 0; i < 4096; ++i) new_archive[3 * MiB + i] ^= 0x5a;
  const std::string script = compressible(5 * MiB);
  std::string new_script = script;
  new_script.insert(2 * MiB, incompressible(64 * 1024, 5));

  test::TempDir game;
  game.write("archive.pak", new_archive);
  game.write("scripts/all.txt", new_script);
  const fs::path client = build(game, "client");

  test::TestServer server;
  test::TempDir install;
  install.write("archive.pak", archive);
  install.write("scripts/all.txt", script);
  const ordered_json manifest = fetch_manifest(server, client, install);
  const std::size_t documents = server.requests().size();
  download_all(server, manifest, true);
  EXPECT_EQ(test::read_file(install.path() / "archive.pak"), new_archive);
  EXPECT_EQ(test::read_file(install.path() / "scripts/all.txt"), new_script);

  // Only chunks travelled: neither whole file nor its gzip copy, and far
  // fewer bytes than the files hold.
  std::size_t store_requests = 0;
  const auto requests = server.requests();
  for (const auto& request :
       std::vector(requests.begin() + static_cast<std::ptrdiff_t>(documents), requests.end())) {
    const bool from_store = request.target.find(std::string(chunk_store_folder)) != std::string::npos;
    EXPECT_TRUE(from_store) << request.target;
    if (from_store) ++store_requests;
  }
  // Each file's list, and a few chunks around each change.
  EXPECT_GE(store_requests, 4u);
  EXPECT_LE(store_requests, 2u + 2u * 4u);
}

// A built folder whose chunk store is damaged in one way: verify names the
// damaged object and the file it belongs to, and nothing else.
TEST_F(ChunkedBuild, verify_names_a_bad_chunk_a_bad_list_and_a_list_made_for_another_file) {
  test::TempDir game;
  game.write("archive.pak", incompressible(3 * MiB, 8));
  game.write("other.pak", incompressible(3 * MiB, 9));
  game.write("scripts/all.txt", compressible(2 * MiB));
  // Large enough for its compressed copy to be checked beside the file.
  std::string long_text;
  for (unsigned row = 0; long_text.size() < 5 * MiB; ++row)
    long_text += "row " + std::to_string(row) + " of a long text\n";
  long_text.resize(5 * MiB);
  game.write("scripts/long.txt", long_text);
  const fs::path pristine = build(game, "pristine");
  const ordered_json manifest = ordered_json::parse(test::read_file(pristine / "manifest.json"));
  const publish::ChunkStore store(pristine.native());
  const auto list_of = [&](const char* rel) { return manifest.at(rel).at("chunk_list").get<std::string>(); };
  const ChunkList archive = store.verify_list(list_of("archive.pak"), 3 * MiB);
  const ChunkList script = store.verify_list(list_of("scripts/all.txt"), 2 * MiB);
  ASSERT_EQ(archive.chunks[1].storage, ChunkStorage::Plain);
  ASSERT_EQ(script.chunks[0].storage, ChunkStorage::Gzip);
  const ChunkList long_script = store.verify_list(list_of("scripts/long.txt"), 5 * MiB);
  ASSERT_EQ(long_script.chunks[2].storage, ChunkStorage::Gzip);
  const std::string long_chunk = chunk_object_path(long_script.chunks[2]);
  const std::string archive_chunk = chunk_object_path(archive.chunks[1]);
  const std::string script_chunk = chunk_object_path(script.chunks[0]);
  const std::string archive_list = chunk_list_path(list_of("archive.pak"));
  const std::string script_list = chunk_list_path(list_of("scripts/all.txt"));

  // Rewrites the manifest, signed anew, with one entry's member changed.
  const auto re_sign = [&](const fs::path& client, const char* rel, const ordered_json& list) {
    ordered_json changed = manifest;
    changed[rel]["chunk_list"] = list;
    publish::write_signed_manifest(client.native(), changed.dump(2) + "\n",
                                   publish::SigningKey::load(key_file_));
  };
  const auto flip = [](const fs::path& file, std::size_t at) {
    std::string bytes = test::read_file(file);
    bytes[at] ^= 1;
    // A new file: the copy's objects are hard links to none, but a
    // damaged object must never reach the pristine folder.
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << bytes;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a plain chunk with one byte changed", [&](const fs::path& c) { flip(c / archive_chunk, 1000); },
       archive_chunk + " (a chunk of archive.pak): does not hold the chunk of its name"},
      {"a gzip chunk that is no gzip", [&](const fs::path& c) { flip(c / script_chunk, 0); },
       script_chunk + " (a chunk of scripts/all.txt): not valid gzip: "},
      {"a chunk of a file whose copy is checked beside it",
       [&](const fs::path& c) { flip(c / long_chunk, 0); },
       long_chunk + " (a chunk of scripts/long.txt): not valid gzip: "},
      {"a chunk missing", [&](const fs::path& c) { fs::remove(c / archive_chunk); },
       archive_chunk + " (a chunk of archive.pak): missing"},
      {"a chunk cut short",
       [&](const fs::path& c) { fs::resize_file(c / archive_chunk, archive.chunks[1].length - 1); },
       archive_chunk + " (a chunk of archive.pak): " + std::to_string(archive.chunks[1].length - 1) +
           " bytes, its list says " + std::to_string(archive.chunks[1].length)},
      {"a list whose text is not its name's", [&](const fs::path& c) { flip(c / archive_list, 5); },
       archive_list + " (the chunk list of archive.pak): does not match its name"},
      {"a list missing", [&](const fs::path& c) { fs::remove(c / archive_list); },
       archive_list + " (the chunk list of archive.pak): missing"},
      {"a list made for another file of the same size",
       [&](const fs::path& c) { re_sign(c, "archive.pak", list_of("other.pak")); },
       chunk_list_path(list_of("other.pak")) +
           " (the chunk list of archive.pak): its chunks do not give the content of archive.pak"},
      {"a list made for a file of another size",
       [&](const fs::path& c) { re_sign(c, "archive.pak", list_of("scripts/all.txt")); },
       script_list + " (the chunk list of archive.pak): "},
      {"a list name that is no SHA-256", [&](const fs::path& c) { re_sign(c, "archive.pak", "../x"); },
       "archive.pak: its chunk_list is not 64 lowercase hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path client = out_.path() / "damaged";
    fs::remove_all(client);
    fs::copy(pristine, client, fs::copy_options::recursive);
    c.damage(client);
    auto source = publish::open_client_source(client.native());
    const publish::VerifyReport report = publish::verify_client_folder(*source, {public_hex_});
    ASSERT_EQ(report.problems.size(), 1u) << testing::PrintToString(report.problems);
    // A decoder's or the list reader's own words follow the fixed part.
    if (c.problem.ends_with(": "))
      EXPECT_TRUE(report.problems[0].starts_with(c.problem)) << report.problems[0];
    else
      EXPECT_EQ(report.problems[0], c.problem);
  }
  auto source = publish::open_client_source(pristine.native());
  EXPECT_EQ(publish::verify_client_folder(*source, {public_hex_}).problems, std::vector<std::string>{});
}

}  // namespace
}  // namespace updater
