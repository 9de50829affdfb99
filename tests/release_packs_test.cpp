// The packs of releases on a site, made by release as a function against
// real folders: what each release adds goes into packs in the shared store,
// the entries name the packs that hold their objects, pruning keeps the
// packs that kept releases name, verify finds each damage of a pack, and an
// updater that ignores the members installs the site over a real server as
// before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/chunk_list.hpp"
#include "engine/download.hpp"
#include "engine/manifest_entry.hpp"
#include "engine/pack.hpp"
#include "engine/server.hpp"
#include "engine/sha256.hpp"
#include "engine/signed_fetch.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tree.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/pack_writer.hpp"
#include "tools/publish/release.hpp"
#include "tools/publish/signing.hpp"
#include "tools/publish/verify.hpp"
#include "trust/confinement.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using publish::default_max_file_size;
using publish::ReleaseOptions;
using publish::SigningKey;
using publish::SwitchResult;

const std::string access_key = "5e1ea5e0c1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c";
constexpr std::size_t MiB = std::size_t{1} << 20;

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

std::string lines(std::size_t n, const std::string& word) {
  std::string s;
  for (unsigned line = 0; s.size() < n; ++line) s += word + " line " + std::to_string(line) + "\n";
  s.resize(n);
  return s;
}

// The pack's index, read from its bytes.
PackIndex index_of(const std::string& pack) {
  const std::size_t end = pack.find('\n');
  return read_pack_index(std::string_view(pack).substr(0, end), pack.size());
}

std::set<std::string> names_in(const PackIndex& index) {
  std::set<std::string> names;
  for (const PackObject& object : index.objects()) names.insert(object.sha256);
  return names;
}

class ReleasePacks : public ::testing::Test {
 protected:
  ReleasePacks() : key_(load_key()) {}

  SigningKey load_key() {
    const std::string file = (keys_.path() / "key.pem").native();
    public_hex_ = publish::generate_key_file(file);
    return SigningKey::load(file);
  }

  SwitchResult release(std::size_t keep = 5, std::uint64_t limit = default_max_file_size,
                       std::size_t max_document = max_document_size) {
    ReleaseOptions o;
    o.max_document_size = max_document;
    o.game_dir = game_.path().native();
    o.site = site_.path().native();
    o.access_key = access_key;
    o.threads = 3;
    o.keep = keep;
    o.scan.max_file_size = limit;
    o.new_client = true;
    return publish::release_client_folder(o, key_);
  }

  fs::path kept() const { return site_.path() / ".releases" / access_key; }
  fs::path release_dir(unsigned n) const { return kept() / std::to_string(n); }
  fs::path store() const { return kept() / chunk_store_folder; }

  // The store's packs: each name with its bytes.
  std::map<std::string, std::string> packs() const {
    std::map<std::string, std::string> found;
    if (!fs::exists(store() / "packs")) return found;
    for (const auto& entry : fs::directory_iterator(store() / "packs")) {
      const std::string file = entry.path().filename().native();
      EXPECT_TRUE(file.ends_with(".pack")) << file;
      found[file.substr(0, file.size() - 5)] = test::read_file(entry.path());
    }
    return found;
  }

  ManifestEntry entry(unsigned release, const std::string& rel) const {
    const ordered_json manifest =
        ordered_json::parse(test::read_file(release_dir(release) / "manifest.json"));
    return ManifestEntry::parse(rel, manifest.at(rel));
  }

  ChunkList list_of(unsigned release, const std::string& rel) const {
    const ManifestEntry e = entry(release, rel);
    return read_chunk_list(test::read_file(kept() / chunk_list_path(*e.chunk_list)), *e.size.whole_bytes());
  }

  std::vector<std::string> verify(const fs::path& folder, std::uint64_t limit = default_max_file_size) const {
    auto source = publish::open_client_source(folder.native());
    return publish::verify_client_folder(*source, {public_hex_, limit}).problems;
  }

  test::TempDir keys_;
  test::TempDir game_;
  test::TempDir site_;
  std::string public_hex_;
  SigningKey key_;
};

TEST_F(ReleasePacks, each_release_packs_what_it_added_and_entries_name_the_packs_that_hold_their_objects) {
  std::string archive = noise(6 * MiB, 4);
  game_.write("archive.pak", archive);
  game_.write("scripts/all.txt", lines(2 * MiB, "script"));
  game_.write("notes/a.txt", lines(20000, "first"));
  game_.write("b.txt", "b one\n");
  game_.write("c.bin", noise(5000, 2));

  // The first release: every player installs whole files, so no pack.
  ASSERT_EQ(release().number, 1u);
  EXPECT_TRUE(packs().empty());
  for (const char* rel : {"archive.pak", "scripts/all.txt", "notes/a.txt", "b.txt", "c.bin"}) {
    EXPECT_TRUE(entry(1, rel).packs.empty()) << rel;
    EXPECT_FALSE(entry(1, rel).sha256) << rel;
  }

  // A few chunks of the archive change, a small file changes, one is added.
  for (std::size_t i = 0; i < 4096; ++i) archive[3 * MiB + i] ^= 0x5a;
  game_.write("archive.pak", archive);
  const std::string a_text = lines(25000, "second");
  game_.write("notes/a.txt", a_text);
  game_.write("d.txt", "new\n");
  const SwitchResult second = release();
  ASSERT_EQ(second.number, 2u);
  const auto after_second = packs();
  ASSERT_EQ(after_second.size(), 1u);
  const auto& [pack2, pack2_bytes] = *after_second.begin();
  EXPECT_EQ(sha256_hex(pack2_bytes), pack2);
  const PackIndex index2 = index_of(pack2_bytes);

  // Exactly what no kept release had: the archive's new chunks and its
  // new list, the changed and the added small file.
  const ChunkList old_list = list_of(1, "archive.pak");
  const ChunkList new_list = list_of(2, "archive.pak");
  std::set<std::string> old_chunks;
  for (const ChunkRef& chunk : old_list.chunks) old_chunks.insert(chunk.sha256);
  const std::string list_name = *entry(2, "archive.pak").chunk_list;
  const std::uint64_t list_bytes = fs::file_size(kept() / chunk_list_path(list_name));
  std::set<std::string> expected{list_name, sha256_hex(a_text), sha256_hex("new\n")};
  std::uint64_t archive_bytes = list_bytes;
  std::size_t new_chunks = 0;
  for (const ChunkRef& chunk : new_list.chunks) {
    if (old_chunks.contains(chunk.sha256) || !expected.insert(chunk.sha256).second) continue;
    ++new_chunks;
    archive_bytes += chunk.stored_length;
    // Each chunk as the store holds it.
    const std::size_t at = *index2.find(chunk.sha256);
    EXPECT_EQ(pack2_bytes.substr(index2.offsets()[at], chunk.stored_length),
              test::read_file(kept() / chunk_object_path(chunk)));
  }
  ASSERT_GE(new_chunks, 1u);
  ASSERT_LE(new_chunks, 3u);
  EXPECT_EQ(names_in(index2), expected);
  // The changed small file as its published gzip copy.
  const std::size_t a_at = *index2.find(sha256_hex(a_text));
  EXPECT_EQ(index2.objects()[a_at].storage, ChunkStorage::Gzip);
  const std::string a_copy = test::read_file(release_dir(2) / "notes/a.txt.gz");
  EXPECT_EQ(pack2_bytes.substr(index2.offsets()[a_at], index2.objects()[a_at].stored_length), a_copy);

  const std::uint64_t size2 = pack2_bytes.size();
  EXPECT_EQ(entry(2, "archive.pak").packs,
            (std::vector<PackRef>{{pack2, size2, 2, 1 + new_chunks, archive_bytes}}));
  EXPECT_EQ(entry(2, "notes/a.txt").packs, (std::vector<PackRef>{{pack2, size2, 2, 1, a_copy.size()}}));
  EXPECT_EQ(entry(2, "notes/a.txt").sha256, sha256_hex(a_text));
  EXPECT_EQ(entry(2, "d.txt").packs, (std::vector<PackRef>{{pack2, size2, 2, 1, 4}}));
  for (const char* rel : {"scripts/all.txt", "b.txt", "c.bin"}) {
    EXPECT_TRUE(entry(2, rel).packs.empty()) << rel;
    EXPECT_FALSE(entry(2, rel).sha256) << rel;
  }
  EXPECT_EQ(verify(release_dir(2)), std::vector<std::string>{});

  // A player of release 1 takes the pack alone; no URL to purge names it.
  EXPECT_TRUE(second.report.takes_packs);
  EXPECT_EQ(second.report.packs_fetched, 1u);
  EXPECT_EQ(second.report.pack_bytes, size2);
  EXPECT_EQ(second.report.with_packs_requests, 1u);
  EXPECT_EQ(second.report.with_packs_bytes, size2);
  for (const std::string& url : second.report.changed_urls)
    EXPECT_EQ(url.find(std::string(chunk_store_folder)), std::string::npos) << url;

  // The next release names the older pack for the files it left alone.
  game_.write("b.txt", "b two\n");
  ASSERT_EQ(release().number, 3u);
  const auto after_third = packs();
  ASSERT_EQ(after_third.size(), 2u);
  std::string pack3;
  for (const auto& [name, bytes] : after_third)
    if (name != pack2) pack3 = name;
  EXPECT_EQ(entry(3, "archive.pak").packs, entry(2, "archive.pak").packs);
  EXPECT_EQ(entry(3, "notes/a.txt").packs, entry(2, "notes/a.txt").packs);
  EXPECT_EQ(entry(3, "b.txt").packs, (std::vector<PackRef>{{pack3, after_third.at(pack3).size(), 3, 1, 6}}));
  EXPECT_EQ(names_in(index_of(after_third.at(pack3))), std::set<std::string>{sha256_hex("b two\n")});

  // Kept alone, release 4 names release 2's pack and its own; release 3's
  // pack held only what release 4 changed again, and goes.
  // A link among the packs is removed itself, never followed.
  const test::TempDir outside;
  const fs::path kept_file = outside.write("keep.pack", "not the store's");
  fs::create_symlink(kept_file, store() / "packs" / (std::string(64, 'e') + ".pack"));
  game_.write("b.txt", "b three\n");
  ASSERT_EQ(release(1).number, 4u);
  EXPECT_EQ(test::read_file(kept_file), "not the store's");
  std::set<std::string> named;
  const ordered_json manifest = ordered_json::parse(test::read_file(release_dir(4) / "manifest.json"));
  for (const auto& [rel, value] : manifest.items())
    for (const PackRef& ref : ManifestEntry::parse(rel, value).packs) named.insert(ref.sha256);
  std::set<std::string> left;
  for (const auto& [name, bytes] : packs()) left.insert(name);
  EXPECT_EQ(left, named);
  EXPECT_TRUE(left.contains(pack2));
  EXPECT_FALSE(left.contains(pack3));
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(verify(release_dir(4)), std::vector<std::string>{});
}

TEST_F(ReleasePacks, a_release_adding_more_than_the_size_limit_writes_several_packs_within_it) {
  constexpr std::uint64_t limit = 3 * MiB;
  game_.write("x.txt", "x\n");
  ASSERT_EQ(release(5, limit).number, 1u);
  game_.write("one.pak", noise(5 * MiB / 2, 5));
  game_.write("two.pak", noise(5 * MiB / 2, 6));
  ASSERT_EQ(release(5, limit).number, 2u);

  std::set<std::string> expected;
  for (const char* rel : {"one.pak", "two.pak"}) {
    expected.insert(*entry(2, rel).chunk_list);
    for (const ChunkRef& chunk : list_of(2, rel).chunks) expected.insert(chunk.sha256);
  }
  const auto written = packs();
  ASSERT_GE(written.size(), 2u);
  std::multiset<std::string> held;
  for (const auto& [name, bytes] : written) {
    EXPECT_LE(bytes.size(), limit) << name;
    for (const std::string& object : names_in(index_of(bytes))) held.insert(object);
  }
  // Each new object in exactly one pack.
  EXPECT_EQ(held, std::multiset<std::string>(expected.begin(), expected.end()));
  for (const char* rel : {"one.pak", "two.pak"}) {
    std::uint64_t objects = 0;
    for (const PackRef& ref : entry(2, rel).packs) objects += ref.objects;
    EXPECT_EQ(objects, list_of(2, rel).chunks.size() + 1) << rel;
  }
  EXPECT_EQ(verify(release_dir(2), limit), std::vector<std::string>{});
}

TEST(PackSplit, fills_each_pack_in_order_and_leaves_out_an_object_too_large_for_one) {
  const auto object = [](char c, std::uint64_t stored) {
    return PackObject{std::string(64, c), ChunkStorage::Plain, stored, stored};
  };
  const std::vector<PackObject> objects{object('a', 100), object('b', 5000), object('c', 100)};
  const auto size_of = [&](std::vector<PackObject> members) {
    std::uint64_t size = pack_index_text(members).size();
    for (const PackObject& o : members) size += o.stored_length;
    return size;
  };
  const std::uint64_t all = size_of(objects);
  const std::uint64_t b_alone = size_of({objects[1]});
  const std::uint64_t a_and_c = size_of({objects[0], objects[2]});
  struct Row {
    const char* name;
    std::uint64_t limit;
    std::vector<std::vector<std::size_t>> packs;
  };
  const std::vector<Row> rows = {
      {"all in one, to the byte", all, {{0, 1, 2}}},
      {"one byte short of all", all - 1, {{0, 1}, {2}}},
      {"the large one alone fits", b_alone, {{0}, {1}, {2}}},
      {"the large one fits no pack", a_and_c, {{0, 2}}},
      {"nothing fits", 10, {}},
  };
  ASSERT_LT(a_and_c, b_alone);
  for (const Row& row : rows) {
    EXPECT_EQ(publish::split_into_packs(objects, row.limit), row.packs) << row.name;
  }
}

// A released site with a pack, damaged in one way: verify names the damage
// once, and nothing else.
TEST_F(ReleasePacks, verify_names_each_damage_of_a_pack) {
  game_.write("archive.pak", noise(3 * MiB, 8));
  game_.write("a.txt", lines(20000, "first"));
  game_.write("b.txt", "b one\n");
  ASSERT_EQ(release().number, 1u);
  std::string archive = noise(3 * MiB, 8);
  for (std::size_t i = 0; i < 4096; ++i) archive[MiB + i] ^= 0x33;
  game_.write("archive.pak", archive);
  game_.write("b.txt", "b two\n");
  ASSERT_EQ(release().number, 2u);
  ASSERT_EQ(packs().size(), 1u);
  const std::string pack = packs().begin()->first;
  const std::string pack_rel = pack_path(pack);
  const std::string pack_bytes = packs().begin()->second;
  const ordered_json manifest = ordered_json::parse(test::read_file(release_dir(2) / "manifest.json"));
  const PackRef b_ref = entry(2, "b.txt").packs.at(0);
  ASSERT_EQ(verify(release_dir(2)), std::vector<std::string>{});

  // `release` is the copy's release 2, its manifest signed anew with one
  // member of b.txt's entry changed.
  const auto re_sign = [&](const fs::path& release, const std::function<void(ordered_json&)>& change) {
    ordered_json changed = manifest;
    change(changed["b.txt"]);
    publish::write_signed_manifest(release.native(), changed.dump(2) + "\n", key_);
  };
  // Stores `bytes` as a pack under their own name, named by b.txt's entry
  // in place of the release's pack.
  const auto other_pack = [&](const fs::path& release, const std::string& bytes) {
    const std::string name = sha256_hex(bytes);
    std::ofstream(release / pack_path(name), std::ios::binary) << bytes;
    re_sign(release, [&](ordered_json& b) {
      b["packs"][0]["sha256"] = name;
      b["packs"][0]["size"] = bytes.size();
    });
    return pack_path(name);
  };
  const std::string b_two = "b two\n";
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> damage;  // gives the problem
  };
  const std::vector<Case> cases = {
      {"a pack missing",
       [&](const fs::path& r) {
         fs::remove(r / pack_rel);
         return pack_rel + ": missing";
       }},
      {"a pack with a byte changed",
       [&](const fs::path& r) {
         std::string bytes = pack_bytes;
         bytes[bytes.size() - 2] ^= 1;
         fs::remove(r / pack_rel);
         std::ofstream(r / pack_rel, std::ios::binary) << bytes;
         return pack_rel + ": does not match its name";
       }},
      {"an entry that says another size",
       [&](const fs::path& r) {
         re_sign(r, [&](ordered_json& b) { b["packs"][0]["size"] = b_ref.size + 1; });
         return "b.txt: its pack " + pack_rel + " has " + std::to_string(b_ref.size) +
                " bytes, the manifest says " + std::to_string(b_ref.size + 1);
       }},
      {"an entry that counts other objects",
       [&](const fs::path& r) {
         re_sign(r, [&](ordered_json& b) { b["packs"][0]["objects"] = 2; });
         return "b.txt: its pack " + pack_rel +
                " holds 1 of its objects in 6 bytes, the manifest says 2 in 6";
       }},
      {"an entry whose sha256 names no object of the pack",
       [&](const fs::path& r) {
         re_sign(r, [&](ordered_json& b) { b["sha256"] = sha256_hex("b one\n"); });
         return "b.txt: its pack " + pack_rel +
                " holds 0 of its objects in 0 bytes, the manifest says 1 in 6";
       }},
      {"a small file's entry with packs and no sha256",
       [&](const fs::path& r) {
         re_sign(r, [&](ordered_json& b) { b.erase("sha256"); });
         return std::string("b.txt: its manifest entry names packs but no sha256 of its own");
       }},
      {"a pack whose index is not JSON",
       [&](const fs::path& r) {
         return other_pack(r, "{\"format\":1,\n" + b_two) + ": the index is not JSON: ";
       }},
      {"a pack whose objects do not end at its end",
       [&](const fs::path& r) {
         const std::string index = pack_index_text({{sha256_hex(b_two), ChunkStorage::Plain, 6, 6}});
         return other_pack(r, index + b_two + "x") + ": the objects end at " +
                std::to_string(index.size() + 6) + ", not at the pack's end, " +
                std::to_string(index.size() + 7);
       }},
      {"a pack whose object does not decode to its name",
       [&](const fs::path& r) {
         const std::string index = pack_index_text({{sha256_hex(b_two), ChunkStorage::Plain, 6, 6}});
         return other_pack(r, index + "b six\n") + ": object 0 (" + sha256_hex(b_two) +
                ") does not decode to the object of its name";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir copy;
    fs::copy(kept(), copy.path() / "kept", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path r = copy.path() / "kept" / "2";
    const std::string problem = c.damage(r);
    const auto problems = verify(r);
    ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
    if (problem.ends_with(": "))
      EXPECT_TRUE(problems[0].starts_with(problem)) << problems[0];
    else
      EXPECT_EQ(problems[0], problem);
  }
}

// The packs only save requests: a manifest that naming them would make
// longer than the updater reads is written without them.
TEST_F(ReleasePacks, a_manifest_too_long_with_its_packs_names_none) {
  for (const char* rel : {"one.bin", "two.bin", "three.bin"}) game_.write(rel, noise(3000, 1));
  ASSERT_EQ(release().number, 1u);
  const std::size_t without = fs::file_size(release_dir(1) / "manifest.json");
  game_.write("one.bin", noise(3000, 2));
  game_.write("two.bin", noise(3000, 3));
  const SwitchResult second = release(5, default_max_file_size, without);
  ASSERT_EQ(second.number, 2u);
  EXPECT_EQ(fs::file_size(release_dir(2) / "manifest.json"), without);
  ASSERT_EQ(second.warnings.size(), 1u);
  EXPECT_TRUE(second.warnings[0].starts_with("its entries name no packs: with them, manifest.json would be "))
      << second.warnings[0];
  for (const char* rel : {"one.bin", "two.bin", "three.bin"}) {
    EXPECT_TRUE(entry(2, rel).packs.empty()) << rel;
    EXPECT_FALSE(entry(2, rel).sha256) << rel;
  }
  // The pack that no entry names went with the release's pruning.
  EXPECT_TRUE(packs().empty());
  EXPECT_EQ(verify(release_dir(2)), std::vector<std::string>{});
}

// A release that does not verify, or a dry run, is never switched to: the
// packs it wrote go with it, and so do the folders made for them.
TEST_F(ReleasePacks, a_release_not_switched_to_leaves_no_pack) {
  game_.write("a.txt", lines(20000, "first"));
  game_.write("b.txt", "b one\n");
  ASSERT_EQ(release().number, 1u);
  game_.write("b.txt", "b two\n");
  ReleaseOptions o;
  o.game_dir = game_.path().native();
  o.site = site_.path().native();
  o.access_key = access_key;
  o.dry_run = true;
  EXPECT_TRUE(publish::release_client_folder(o, key_).report.takes_packs);
  EXPECT_FALSE(fs::exists(store()));
  // The release's own check reads its new pack, damaged by then.
  o.dry_run = false;
  o.sign_stage = [](const std::string& stage, unsigned) {
    for (const auto& pack : fs::directory_iterator(stage + "/chunk-store/packs")) {
      std::string bytes = test::read_file(pack.path());
      bytes.back() ^= 1;
      std::ofstream(pack.path(), std::ios::binary | std::ios::trunc) << bytes;
    }
  };
  EXPECT_THROW(publish::release_client_folder(o, key_), Failure);
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_FALSE(fs::exists(release_dir(2)));
}

// A pack holds several files, so it may pass the size limit that each of
// them is within; the updater would not take it.
TEST_F(ReleasePacks, verify_names_a_pack_larger_than_the_size_limit) {
  game_.write("one.bin", noise(3000, 1));
  game_.write("two.bin", noise(3000, 2));
  ASSERT_EQ(release().number, 1u);
  game_.write("one.bin", noise(3000, 3));
  game_.write("two.bin", noise(3000, 4));
  ASSERT_EQ(release().number, 2u);
  ASSERT_EQ(packs().size(), 1u);
  const std::uint64_t size = packs().begin()->second.size();
  EXPECT_EQ(verify(release_dir(2), size), std::vector<std::string>{});
  EXPECT_EQ(verify(release_dir(2), size - 1),
            std::vector<std::string>{pack_path(packs().begin()->first) + ": larger than " +
                                     std::to_string(size - 1) + " bytes"});
}

// The site of two releases, served by a real server with the shared store
// behind each release's link, installed by the whole-file path: the chunk
// list, the packs and the sha256 are ignored, as an updater that does not
// know them ignores them.
TEST_F(ReleasePacks, an_updater_that_ignores_the_members_installs_a_site_with_packs_as_before) {
  game_.write("archive.pak", noise(3 * MiB, 3));
  game_.write("scripts/all.txt", lines(2 * MiB, "script"));
  game_.write("readme.txt", "hello\n");
  ASSERT_EQ(release().number, 1u);
  std::string archive = noise(3 * MiB, 3);
  for (std::size_t i = 0; i < 4096; ++i) archive[2 * MiB + i] ^= 0x44;
  game_.write("archive.pak", archive);
  game_.write("readme.txt", "hello again\n");
  ASSERT_EQ(release().number, 2u);
  ASSERT_EQ(packs().size(), 1u);

  test::TestServer server;
  const fs::path live = site_.path() / access_key;
  for (auto it = fs::recursive_directory_iterator(live, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), live).generic_string();
    server.serve("/" + access_key + "/" + encode_url_path(rel), test::read_file(it->path()));
  }
  const test::TempDir install;
  Config c = builtin_config();
  c.SIGNING_PUBLIC_KEY = public_hex_;
  c.REQUIRE_SIGNATURE = true;
  c.BASE_PATH = install.path().native();
  const test::ConfigScope scope(c);
  HttpClient http;
  const std::string url = server.url() + access_key + "/";
  const ordered_json manifest = _fetch_verified_manifest(http, url);
  ASSERT_FALSE(ManifestEntry::parse("archive.pak", manifest.at("archive.pak")).packs.empty());
  ASSERT_TRUE(ManifestEntry::parse("readme.txt", manifest.at("readme.txt")).sha256);
  for (const auto& [rel, value] : manifest.items()) {
    ManifestEntry e = ManifestEntry::parse(rel, value);
    e.chunk_list.reset();
    e.sha256.reset();
    e.packs.clear();
    const std::string local = sanitize_manifest_rel_path(std::string_view(rel));
    fs::create_directories(fs::path(local).parent_path());
    _download_file(http, url, rel, e, local);
  }
  EXPECT_EQ(test::tree_contents(install.path()), test::tree_contents(game_.path()));
  for (const auto& request : server.requests())
    EXPECT_EQ(request.target.find(std::string(chunk_store_folder)), std::string::npos) << request.target;
}

}  // namespace
}  // namespace updater
