// The publishing tool: what `build` writes is what the updater's own signed
// fetch, confinement and download accept; `verify` finds each kind of damage;
// every name the updater would refuse or could not install is refused before
// anything is written; the output is the same for every thread count.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/digest.hpp"
#include "engine/download.hpp"
#include "engine/gzip.hpp"
#include "engine/server.hpp"
#include "engine/signed_fetch.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/throws.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/support/windows_build.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/commands.hpp"
#include "tools/publish/gzip_copy.hpp"
#include "tools/publish/path_rules.hpp"
#include "tools/publish/signing.hpp"
#include "tools/publish/staged_checks.hpp"
#include "tools/publish/updater_release.hpp"
#include "tools/publish/verify.hpp"
#include "trust/confinement.hpp"
#include "trust/signature.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using publish::BuildOptions;
using publish::SigningKey;

// Bytes that deflate shrinks well, and bytes that it cannot shrink.
std::string compressible(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog ";
  s.resize(n);
  return s;
}

std::string incompressible(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

using test::tree_contents;

class Publish : public ::testing::Test {
 protected:
  Publish() {
    key_file_ = (keys_.path() / "key.pem").native();
    public_hex_ = publish::generate_key_file(key_file_);
  }

  // A small game: folders, a compressible file, an incompressible one, a
  // name with a space, non-ASCII and dotted names, an empty file.
  void make_sample_game() {
    game_.write("system/orvanel.exe", incompressible(5000, 1));
    game_.write("data/level one.txt", compressible(20000));
    game_.write("data/\xc3\xa9t\xc3\xa9/notes #1.txt", compressible(3000));
    game_.write("a..b", "dots");
    game_.write(".cfg", "x=1\n");
    game_.write("empty", "");
  }

  publish::BuildSummary build(const fs::path& to, unsigned threads = 0) {
    BuildOptions options;
    options.game_dir = game_.path().native();
    options.client_dir = to.native();
    options.threads = threads;
    return publish::build_client_folder(options, SigningKey::load(key_file_));
  }

  publish::VerifyReport verify(const std::string& target) {
    auto source = publish::open_client_source(target);
    return publish::verify_client_folder(*source, {public_hex_});
  }

  test::TempDir keys_;
  test::TempDir game_;
  test::TempDir out_;
  std::string key_file_;
  std::string public_hex_;
};

// Serves every file of a client folder under /{access key}/, each at the
// percent-encoded path that the updater asks for.
void serve_client_folder(test::TestServer& server, const fs::path& client, const std::string& access_key) {
  for (const auto& [rel, bytes] : tree_contents(client)) {
    server.serve("/" + access_key + "/" + encode_url_path(rel), bytes);
  }
}

TEST_F(Publish, what_build_writes_is_fetched_confined_and_installed_by_the_updater) {
  make_sample_game();
  const fs::path client = out_.path() / "client";
  const auto summary = build(client);
  EXPECT_EQ(summary.files, 6u);
  EXPECT_EQ(summary.compressed, 2u);

  test::TestServer server;
  const std::string access_key(64, 'c');
  serve_client_folder(server, client, access_key);
  test::TempDir install;
  Config c = builtin_config();
  c.SIGNING_PUBLIC_KEY = public_hex_;
  c.REQUIRE_SIGNATURE = true;
  c.BASE_PATH = install.path().native();
  test::ConfigScope scope(c);

  HttpClient http;
  const std::string folder_url = server.url() + access_key + "/";
  const ordered_json manifest = _fetch_verified_manifest(http, folder_url);
  ASSERT_TRUE(manifest.is_object());
  std::vector<std::string> paths;
  for (const auto& [rel, entry] : manifest.items()) {
    paths.push_back(rel);
    const std::string local = sanitize_manifest_rel_path(std::string_view(rel));
    fs::create_directories(fs::path(local).parent_path());
    _download_file(http, folder_url, rel, ManifestEntry::parse(rel, entry), local);
  }
  // Byte order of the manifest paths.
  EXPECT_EQ(paths,
            (std::vector<std::string>{".cfg", "a..b", "data/level one.txt",
                                      "data/\xc3\xa9t\xc3\xa9/notes #1.txt", "empty", "system/orvanel.exe"}));
  EXPECT_EQ(tree_contents(install.path()), tree_contents(game_.path()));

  // The compressed copies were the ones taken: every request for a plain
  // file that has a copy would show here.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target.find("level%20one.txt", request.target.size() - 15), std::string::npos)
        << request.target;
  }
}

TEST_F(Publish, manifest_entries_carry_hash_size_and_the_compressed_copy_where_it_pays) {
  make_sample_game();
  const fs::path client = out_.path() / "client";
  build(client);
  const auto manifest = parse_document(out_.read("client/manifest.json"));
  const auto& text = manifest["data/level one.txt"];
  EXPECT_EQ(text["hash"], get_md5_bytes(compressible(20000)));
  EXPECT_EQ(text["size"], 20000);
  EXPECT_EQ(text["compressed"], true);
  const std::string gz = out_.read("client/data/level one.txt.gz");
  EXPECT_EQ(text["compressed_hash"], get_md5_bytes(gz));
  EXPECT_EQ(gunzip(gz, 1 << 20), compressible(20000));
  // mtime 0, no name, best compression, operating system unknown.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));

  const auto& exe = manifest["system/orvanel.exe"];
  EXPECT_EQ(exe, (ordered_json{{"hash", get_md5_bytes(incompressible(5000, 1))}, {"size", 5000}}));
  EXPECT_FALSE(fs::exists(client / "system/orvanel.exe.gz"));
  EXPECT_EQ(manifest["empty"], (ordered_json{{"hash", get_md5_bytes("")}, {"size", 0}}));

  const std::string sig = out_.read("client/manifest.json.sig");
  ASSERT_EQ(sig.size(), 129u);
  EXPECT_EQ(sig.back(), '\n');
  EXPECT_TRUE(verify_signature(out_.read("client/manifest.json"), signature_text(sig), public_hex_, true));
}

TEST(CompressionPays, at_most_nine_tenths_of_the_file) {
  struct Row {
    const char* name;
    std::uint64_t file, copy;
    bool pays;
  } rows[] = {
      {"empty file never", 0, 20, false},           {"exactly nine tenths", 1000, 900, true},
      {"one byte over", 1000, 901, false},          {"larger than the file", 10, 30, false},
      {"a tenth of the file", 100000, 10000, true},
  };
  for (const auto& r : rows) EXPECT_EQ(publish::compression_pays(r.file, r.copy), r.pays) << r.name;
}

TEST_F(Publish, no_copy_is_made_for_a_file_whose_gz_name_the_game_uses_itself) {
  struct Row {
    const char* name;
    const char* taken;  // what the game holds under the copy's name
  } rows[] = {{"a file", "pack.gz"}, {"a folder", "pack.gz/inner"}};
  for (const auto& row : rows) {
    test::TempDir game, out;
    game.write("pack", compressible(10000));
    game.write(row.taken, "the game's own file");
    BuildOptions options{game.path().native(), out.file("client").native(), 0, {}};
    publish::build_client_folder(options, SigningKey::load(key_file_));
    const auto manifest = parse_document(out.read("client/manifest.json"));
    EXPECT_FALSE(manifest["pack"].contains("compressed")) << row.name;
    EXPECT_EQ(out.read(std::string("client/") + row.taken), "the game's own file") << row.name;
    EXPECT_TRUE(verify(out.file("client").native()).problems.empty()) << row.name;
  }
}

TEST_F(Publish, output_is_byte_identical_from_run_to_run_and_for_any_thread_count) {
  make_sample_game();
  for (int i = 0; i < 20; ++i) {
    game_.write("many/f" + std::to_string(i), i % 2 ? compressible(1000 + 37 * i) : incompressible(900, i));
  }
  build(out_.path() / "one", 1);
  build(out_.path() / "four", 4);
  build(out_.path() / "all");
  const auto one = tree_contents(out_.path() / "one");
  EXPECT_EQ(one.size(), 26u + 2u + 10u + 2u);  // files, manifest and signature, copies
  EXPECT_EQ(one, tree_contents(out_.path() / "four"));
  EXPECT_EQ(one, tree_contents(out_.path() / "all"));
}

TEST(GzipCopy, streamed_pieces_give_the_same_member_as_one_call) {
  const std::string data = compressible(300000) + incompressible(70000, 7);
  publish::GzipWriter writer;
  std::string streamed;
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    writer.add(std::string_view(data).substr(at, 65536), streamed);
  }
  writer.finish(streamed);
  EXPECT_EQ(streamed, publish::gzip_bytes(data));
  EXPECT_EQ(gunzip(streamed, data.size()), data);
  EXPECT_EQ(gunzip(publish::gzip_bytes(""), 0), "");
}

// --- verify -----------------------------------------------------------------

// The copy of a large file made on many threads decodes to the file, and
// its bytes are the same for every number of threads and every way of
// feeding it, all at once too, across block edges too.
TEST(GzipCopy, a_copy_made_in_blocks_on_many_threads_is_the_same_for_every_thread_count) {
  constexpr std::size_t block = publish::BlockGzipWriter::block_size;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 7 * block / 2}) {
    const std::string data = (compressible(size / 2) + incompressible(size - size / 2, 3));
    std::string first;
    for (const unsigned threads : {1u, 2u, 7u}) {
      for (const std::size_t piece : {std::size_t{65536}, std::size_t{1000003}}) {
        publish::BlockGzipWriter writer(threads);
        std::string out;
        for (std::size_t at = 0; at < data.size(); at += piece) {
          writer.add(std::string_view(data).substr(at, piece), out);
        }
        writer.finish(out);
        if (first.empty()) first = out;
        EXPECT_EQ(out, first) << size << " bytes on " << threads << " threads";
      }
      EXPECT_EQ(publish::block_gzip_bytes(data, threads), first) << size << " bytes at once on " << threads;
    }
    EXPECT_EQ(gunzip(first, data.size()), data) << size;
    // Priming each block with the one before it keeps the copy within a
    // hair of one deflate stream.
    EXPECT_LE(first.size(), publish::gzip_bytes(data).size() * 1001 / 1000 + 64) << size;
  }
}

// Blocks of noise are stored as they are, which costs a few bytes in a
// MiB; noise that repeats within the window is still deflated, and so is
// anything with fewer distinct bytes.
TEST(GzipCopy, a_block_that_deflate_could_hardly_shrink_is_stored_and_any_other_deflated) {
  constexpr std::size_t block = publish::BlockGzipWriter::block_size;
  const std::string noise = incompressible(3 * block, 11);
  const std::string stored = publish::block_gzip_bytes(noise, 3);
  EXPECT_EQ(gunzip(stored, noise.size()), noise);
  EXPECT_GE(stored.size(), noise.size());
  EXPECT_LE(stored.size(), noise.size() + 64 * 5 + 64);
  // The noise of every stored byte, not a deflated one.
  EXPECT_NE(stored.find(noise.substr(block + 70000, 4096)), std::string::npos);

  std::string repeated;
  const std::string piece = incompressible(16384, 12);
  while (repeated.size() < 3 * block) repeated += piece;
  const std::string deflated = publish::block_gzip_bytes(repeated, 3);
  EXPECT_EQ(gunzip(deflated, repeated.size()), repeated);
  EXPECT_LT(deflated.size(), repeated.size() / 10);

  // Seven bits of noise a byte: Huffman codes shrink it by an eighth.
  std::string seven = noise;
  for (char& c : seven) c = static_cast<char>(c & 0x7f);
  const std::string coded = publish::block_gzip_bytes(seven, 3);
  EXPECT_EQ(gunzip(coded, seven.size()), seven);
  EXPECT_LT(coded.size(), seven.size() * 90 / 100);
}

// The copy made from positioned reads is the copy made from the bytes at
// hand; its digest is that of its bytes, and each block ends where the
// next one's deflate data begins.
TEST(GzipCopy, a_copy_made_from_reads_of_its_blocks_carries_its_digest_and_where_each_block_ends) {
  constexpr std::size_t block = publish::BlockGzipWriter::block_size;
  for (const std::size_t size : {std::size_t{1}, block, 5 * block + 17}) {
    const std::string data = compressible(size / 2) + incompressible(size - size / 2, 5);
    const publish::BlockGzipCopy copy = publish::block_gzip_copy(
        data.size(),
        [&](std::uint64_t at, std::size_t n, std::string& out) {
          out.assign(data, static_cast<std::size_t>(at), n);
          return true;
        },
        3);
    EXPECT_EQ(copy.bytes, publish::block_gzip_bytes(data, 5)) << size;
    EXPECT_EQ(copy.md5_hex, get_md5_bytes(copy.bytes)) << size;
    ASSERT_EQ(copy.block_ends.size(), (size + block - 1) / block) << size;
    EXPECT_GT(copy.block_ends.front(), 10u);
    EXPECT_LT(copy.block_ends.back(), copy.bytes.size() - 8);
  }
  // A block that cannot be read fails the copy.
  EXPECT_THROW(publish::block_gzip_copy(
                   3 * block,
                   [](std::uint64_t at, std::size_t n, std::string& out) {
                     out.assign(n, 'x');
                     return at < block;
                   },
                   2),
               Failure);
}

// The check of a staged copy block by block confirms only a copy that a
// decoder of the whole reads as the file; on any damage it says no, and
// the whole decoding has the last word.
TEST(GzipCopy, a_copy_checked_block_by_block_passes_only_when_it_decodes_to_the_file) {
  constexpr std::size_t block = publish::BlockGzipWriter::block_size;
  const test::TempDir dir;
  const std::string data =
      compressible(2 * block) + incompressible(block + 100, 9) + std::string(block, '\0');
  const publish::BlockGzipCopy copy = publish::block_gzip_copy(data, 4);
  struct Row {
    const char* name;
    std::function<void(std::string& gz, std::string& file, std::vector<std::uint64_t>& ends)> change;
  };
  const std::vector<Row> rows = {
      {"the copy as made", [](std::string&, std::string&, std::vector<std::uint64_t>&) {}},
      {"a byte of a block changed",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>& ends) { gz[ends[1] + 40] ^= 0x10; }},
      {"a byte of the file changed",
       [](std::string&, std::string& file, std::vector<std::uint64_t>&) { file[3 * block + 5] ^= 1; }},
      {"the file one byte longer",
       [](std::string&, std::string& file, std::vector<std::uint64_t>&) { file += 'x'; }},
      {"a block's end moved",
       [](std::string&, std::string&, std::vector<std::uint64_t>& ends) { ends[1] -= 1; }},
      {"one block's end missing",
       [](std::string&, std::string&, std::vector<std::uint64_t>& ends) { ends.pop_back(); }},
      {"a wrong CRC-32",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>&) { gz[gz.size() - 8] ^= 1; }},
      {"a wrong length",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>&) { gz[gz.size() - 4] ^= 1; }},
      {"a byte after the member",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>&) { gz += '\0'; }},
      {"a file name in the header",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>& ends) {
         gz[3] = 8;
         gz.insert(10, std::string("x\0", 2));
         for (auto& end : ends) end += 2;
       }},
      {"the final block cut short",
       [](std::string& gz, std::string&, std::vector<std::uint64_t>&) { gz.erase(gz.size() - 9, 1); }},
  };
  for (const auto& row : rows) {
    std::string gz = copy.bytes;
    std::string file = data;
    std::vector<std::uint64_t> ends = copy.block_ends;
    row.change(gz, file, ends);
    dir.write("file", file);
    dir.write("file.gz", gz);
    bool whole = false;
    try {
      whole = gunzip(gz, file.size() + 1) == file;
    } catch (const std::exception&) {
    }
    const bool blocks =
        publish::staged_copy_decodes_to(dir.file("file.gz"), dir.file("file"), ends, file.size(), 3);
    EXPECT_EQ(blocks, std::string(row.name) == "the copy as made") << row.name;
    // Never a copy that the decoder of the whole refuses.
    if (blocks) {
      EXPECT_TRUE(whole) << row.name;
    }
  }
  EXPECT_FALSE(publish::staged_copy_decodes_to(dir.file("missing.gz"), dir.file("file"), copy.block_ends,
                                               data.size(), 2));
}

struct Damage {
  const char* name;
  std::function<void(const test::TempDir&)> apply;
  std::vector<std::string> problems;
};

void flip_byte(const test::TempDir& dir, const std::string& rel, std::size_t at) {
  std::string bytes = dir.read(rel);
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  dir.write(rel, bytes);
}

// A large file is published on several threads and checked as it lies in
// the folder without being held whole; the staged checks agree with the
// whole check, which alone names what is wrong.
TEST_F(Publish, a_large_file_published_on_many_threads_is_checked_as_it_lies_in_the_folder) {
  const std::string data = compressible(5 << 20) + incompressible(1 << 20, 7);
  const fs::path source = game_.write("world.pak", data);
  const publish::GameFile file{"world.pak", source.native(), data.size(), 0};
  const fs::path c = out_.path();
  std::uintmax_t seen = 0;
  const publish::PublishedFile published =
      publish::publish_game_file(file, c.native(), true, 4, [&] { seen = fs::file_size(c / "world.pak"); });
  // The file was whole when the check was told that it was there.
  EXPECT_EQ(seen, data.size());
  ASSERT_TRUE(published.compressed);
  EXPECT_EQ(published.hash, get_md5_bytes(data));
  EXPECT_EQ(gunzip(test::read_file(c / "world.pak.gz"), data.size()), data);

  const publish::VerifyOptions options{public_hex_};
  const ManifestEntry entry = publish::manifest_entry(published);
  const auto digest = publish::digest_staged_file((c / "world.pak").native(), options.max_file_size);
  ASSERT_TRUE(digest);
  EXPECT_TRUE(publish::staged_file_verifies(options, "world.pak", entry, *digest));
  EXPECT_TRUE(
      publish::staged_copy_verifies(c.native(), options, "world.pak", entry, published.copy_block_ends));
  auto source_dir = publish::open_client_source(c.native());
  EXPECT_EQ(publish::verify_game_file(*source_dir, options, "world.pak", entry.to_json()),
            std::vector<std::string>{});

  flip_byte(out_, "world.pak.gz", published.copy_block_ends[2] + 7);
  EXPECT_FALSE(
      publish::staged_copy_verifies(c.native(), options, "world.pak", entry, published.copy_block_ends));
  const auto problems = publish::verify_game_file(*source_dir, options, "world.pak", entry.to_json());
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems.front(), "world.pak.gz: does not match its compressed_hash");

  flip_byte(out_, "world.pak", 100);
  const auto changed = publish::digest_staged_file((c / "world.pak").native(), options.max_file_size);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(publish::staged_file_verifies(options, "world.pak", entry, *changed));
  EXPECT_FALSE(publish::digest_staged_file((c / "world.pak").native(), data.size() - 1));
  EXPECT_FALSE(publish::digest_staged_file((c / "none").native(), options.max_file_size));
}

TEST_F(Publish, verify_names_each_kind_of_damage) {
  const std::vector<Damage> rows = {
      {"a changed byte in a file",
       [](const test::TempDir& d) { flip_byte(d, "c/system/orvanel.exe", 100); },
       {"system/orvanel.exe: content does not match its hash"}},
      {"a changed byte in the manifest",
       [](const test::TempDir& d) {
         std::string m = d.read("c/manifest.json");
         m.replace(m.find("\"size\": 4"), 9, "\"size\": 5");
         d.write("c/manifest.json", m);
       },
       {"manifest.json: signature does not verify against the public key",
        ".cfg: 4 bytes, the manifest says 5"}},
      {"a changed byte in a compressed copy",
       [](const test::TempDir& d) { flip_byte(d, "c/data/level one.txt.gz", 30); },
       {"data/level one.txt.gz: does not match its compressed_hash",
        "data/level one.txt.gz: not valid gzip: ..."}},
      {"a compressed copy of other bytes",
       [](const test::TempDir& d) { d.write("c/data/level one.txt.gz", publish::gzip_bytes("other")); },
       {"data/level one.txt.gz: does not match its compressed_hash",
        "data/level one.txt.gz: does not decode to the content of data/level one.txt"}},
      {"a missing file", [](const test::TempDir& d) { fs::remove(d.file("c/empty")); }, {"empty: missing"}},
      {"a missing signature file",
       [](const test::TempDir& d) { fs::remove(d.file("c/manifest.json.sig")); },
       {"manifest.json.sig: missing"}},
      {"a missing compressed copy",
       [](const test::TempDir& d) { fs::remove(d.file("c/data/level one.txt.gz")); },
       {"data/level one.txt.gz: missing"}},
  };
  make_sample_game();
  for (const auto& row : rows) {
    test::TempDir dir;
    BuildOptions options{game_.path().native(), dir.file("c").native(), 0, {}};
    publish::build_client_folder(options, SigningKey::load(key_file_));
    ASSERT_TRUE(verify(dir.file("c").native()).problems.empty()) << row.name;
    row.apply(dir);
    const auto report = verify(dir.file("c").native());
    // The decoder's own wording is compared by its prefix only.
    ASSERT_EQ(report.problems.size(), row.problems.size())
        << row.name << ": " << testing::PrintToString(report.problems);
    for (std::size_t i = 0; i < row.problems.size(); ++i) {
      const std::string& want = row.problems[i];
      if (want.ends_with("...")) {
        EXPECT_TRUE(report.problems[i].starts_with(want.substr(0, want.size() - 3))) << row.name;
      } else {
        EXPECT_EQ(report.problems[i], want) << row.name;
      }
    }
  }
}

TEST_F(Publish, verify_refuses_a_folder_signed_by_another_key) {
  make_sample_game();
  build(out_.path() / "client");
  test::TempDir other;
  const std::string other_hex = publish::generate_key_file((other.path() / "k.pem").native());
  auto source = publish::open_client_source((out_.path() / "client").native());
  const auto report = publish::verify_client_folder(*source, {other_hex});
  EXPECT_EQ(report.problems,
            std::vector<std::string>{"manifest.json: signature does not verify against the public key"});
}

TEST_F(Publish, verify_reads_a_client_folder_over_http_as_the_updater_does) {
  make_sample_game();
  // A game file whose name ends like a document's is still encoded.
  game_.write("saves/first save.json", "{}");
  const fs::path client = out_.path() / "client";
  build(client);
  const std::string build_file = out_.write("updater.exe", test::windows_build(7, "new build")).native();
  publish::publish_updater_build({build_file, 7, client.native(), "", 1 << 20}, SigningKey::load(key_file_));
  test::TestServer server;
  serve_client_folder(server, client, "key");
  auto report = verify(server.url() + "key/");
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_EQ(report.files, 7u);
  EXPECT_EQ(report.compressed, 2u);
  EXPECT_TRUE(report.updater_build);

  test::TestServer damaged;
  serve_client_folder(damaged, client, "key");
  damaged.serve("/key/data/%C3%A9t%C3%A9/notes%20%231.txt", "changed");
  damaged.serve("/key/updater.exe", "old build");
  report = verify(damaged.url() + "key");
  EXPECT_EQ(report.problems,
            (std::vector<std::string>{"data/\xc3\xa9t\xc3\xa9/notes #1.txt: content does not match its hash",
                                      "data/\xc3\xa9t\xc3\xa9/notes #1.txt: 7 bytes, the manifest says 3000",
                                      "updater.exe: content does not match the updater manifest's hash"}));
}

TEST_F(Publish, the_updaters_name_is_refused_only_at_the_root_and_follows_the_option) {
  game_.write("data/updater.exe", "a game file of that name, in a folder");
  game_.write("launcher.exe", "MZ");
  BuildOptions options{game_.path().native(), out_.file("a").native(), 0, {}};
  EXPECT_EQ(publish::build_client_folder(options, SigningKey::load(key_file_)).files, 2u);
  options.client_dir = out_.file("b").native();
  options.scan.updater_name = "Launcher.exe";
  EXPECT_TRUE(test::throws<publish::RefusedTree>(
      [&] { publish::build_client_folder(options, SigningKey::load(key_file_)); },
      "'launcher.exe' has the name of the updater itself, whose file is held while it runs; the updater "
      "could "
      "never install it"));
  EXPECT_FALSE(fs::exists(out_.file("b")));
}

int run_tool(const std::string& args);

// A deployment's own certificate authority: trusted by verify only when named.
TEST_F(Publish, verify_over_https_trusts_a_private_ca_given_by_ca_file) {
  make_sample_game();
  const fs::path client = out_.path() / "client";
  build(client);
  test::TestServer server(test::Transport::Tls);
  serve_client_folder(server, client, "key");
  const std::string url = server.url() + "key/";
  EXPECT_EQ(run_tool("verify --public-key " + public_hex_ + " " + url), 1);
  EXPECT_EQ(run_tool("verify --public-key " + public_hex_ + " --ca-file '" + test::TestServer::ca_file() +
                     "' " + url),
            0);
  EXPECT_EQ(run_tool("verify --public-key " + public_hex_ + " --ca-file '" + out_.file("none.pem").native() +
                     "' " + url),
            1);
  auto source = publish::open_client_source(url, test::TestServer::ca_file());
  EXPECT_EQ(publish::verify_client_folder(*source, {public_hex_}).problems, std::vector<std::string>{});
}

// --- refusals ---------------------------------------------------------------

struct Refusal {
  const char* name;
  std::function<void(const test::TempDir& game, const test::TempDir& outside)> make;
  std::string problem;          // exact, or a prefix when it ends in "..."
  std::string other_side = {};  // the prefix when the collision is met from the other name
};

TEST_F(Publish, build_refuses_what_the_updater_would_refuse_or_could_not_install_and_writes_nothing) {
  const std::vector<Refusal> rows = {
      {"backslash", [](auto& g, auto&) { g.write("a\\b.txt", "x"); },
       "'a\\\\b.txt' holds a backslash, which the updater refuses"},
      {"colon", [](auto& g, auto&) { g.write("dir/c:d.txt", "x"); },
       "'dir/c:d.txt' holds a colon, which the updater refuses"},
      {"not UTF-8", [](auto& g, auto&) { g.write("bad\xff.txt", "x"); },
       "'bad\\xff.txt' is not valid UTF-8, which the updater refuses"},
      {"link leaving the folder",
       [](auto& g, auto& o) { fs::create_symlink(o.write("secret", "s"), g.file("out")); },
       "'out' is a link that leaves the game folder (to '..."},
      {"relative link climbing out",
       [](auto& g, auto&) { fs::create_symlink("../../etc/hostname", g.file("host")); },
       "'host' is a link that leaves the game folder (to '..."},
      {"dangling link", [](auto& g, auto&) { fs::create_symlink("nowhere", g.file("gone")); },
       "'gone' is a link whose target is missing"},
      {"link to a folder",
       [](auto& g, auto&) {
         g.write("real/f", "x");
         fs::create_directory_symlink("real", g.file("alias"));
       },
       "'alias' is a link to a folder; only links to files are published (as copies)"},
      {"named pipe", [](auto& g, auto&) { ASSERT_EQ(::mkfifo(g.file("pipe").c_str(), 0600), 0); },
       "'pipe' is a named pipe, which cannot be published"},
      {"trailing dot", [](auto& g, auto&) { g.write("save./x", "x"); },
       "'save.' has a component ending in a space or a dot, which Windows drops"},
      {"trailing space", [](auto& g, auto&) { g.write("x ", "x"); },
       "'x ' has a component ending in a space or a dot, which Windows drops"},
      {"device name", [](auto& g, auto&) { g.write("data/Con.txt", "x"); },
       "'data/Con.txt' has a component that is a reserved device name on Windows"},
      {"character Windows forbids", [](auto& g, auto&) { g.write("what?.txt", "x"); },
       "'what?.txt' holds '?', which Windows does not allow in a name"},
      {"control character", [](auto& g, auto&) { g.write("tab\there", "x"); },
       "'tab\\x09here' holds a control character, which Windows does not allow in a name"},
      {"names differing only in case",
       [](auto& g, auto&) {
         g.write("Data/a", "x");
         g.write("data/b", "y");
       },
       "'data' differs only in letter case from 'Data'; the two are one file on Windows...",
       "'Data' differs only in letter case from 'data'"},
      {"non-ASCII names differing only in case",
       [](auto& g, auto&) {
         g.write("\xc3\x89quipe.cfg", "x");
         g.write("\xc3\xa9quipe.cfg", "y");
       },
       "'\xc3\xa9quipe.cfg' differs only in letter case from '\xc3\x89quipe.cfg'...",
       "'\xc3\x89quipe.cfg' differs only in letter case from '\xc3\xa9quipe.cfg'"},
      {"document name at the root", [](auto& g, auto&) { g.write("manifest.json", "{}"); },
       "'manifest.json' has the name of a document that the client folder holds itself"},
      {"the updater's settings file at the root", [](auto& g, auto&) { g.write("Updater.INI", "[x]"); },
       "'Updater.INI' has the name of the settings file that the updater keeps beside itself"},
      {"the release metadata's name at the root",
       [](auto& g, auto&) { g.write("release_metadata.signed", "x"); },
       "'release_metadata.signed' has the name of a document that the client folder holds itself"},
      {"the record of installed releases at the root",
       [](auto& g, auto&) { g.write("Updater_Releases.txt", "x 1\n"); },
       "'Updater_Releases.txt' has the name of the record of installed releases that the updater keeps "
       "beside "
       "itself"},
      {"the record of installed files at the root",
       [](auto& g, auto&) { g.write("Updater-Record.json", "{}"); },
       "'Updater-Record.json' has the name of a file that the updater keeps beside itself for its runs"},
      {"the run's lock file at the root", [](auto& g, auto&) { g.write("updater.lock", ""); },
       "'updater.lock' has the name of a file that the updater keeps beside itself for its runs"},
      {"larger than the updater installs", [](auto& g, auto&) { g.write("big", std::string(1025, 'b')); },
       "'big' is 1025 bytes, more than the 1024 bytes that the updater installs"},
      {"the updater's own file at the root", [](auto& g, auto&) { g.write("updater.exe", "MZ"); },
       "'updater.exe' has the name of the updater itself, whose file is held while it runs; the updater "
       "could "
       "never install it"},
      {"the updater's own file in other letters", [](auto& g, auto&) { g.write("Updater.EXE", "MZ"); },
       "'Updater.EXE' has the name of the updater itself, whose file is held while it runs; the updater "
       "could "
       "never install it"},
  };
  for (const auto& row : rows) {
    test::TempDir game, outside, out;
    game.write("fine/file.txt", "fine");
    row.make(game, outside);
    BuildOptions options{game.path().native(), out.file("client").native(), 0, {1024}};
    const auto build = [&] { publish::build_client_folder(options, SigningKey::load(key_file_)); };
    const std::string problem = row.problem;
    if (problem.ends_with("...")) {
      // The case collision may be met from either side. One problem is
      // the whole message: a second would follow on a line of its own.
      const std::string message = test::thrown_message<publish::RefusedTree>(build).value_or("built");
      EXPECT_EQ(message.find('\n'), std::string::npos) << row.name << ": " << message;
      EXPECT_TRUE(message.starts_with(problem.substr(0, problem.size() - 3)) ||
                  (!row.other_side.empty() && message.starts_with(row.other_side)))
          << row.name << ": " << message;
    } else {
      EXPECT_TRUE(test::throws<publish::RefusedTree>(build, problem, [&](const publish::RefusedTree& e) {
        EXPECT_EQ(e.problems(), std::vector<std::string>{problem}) << row.name;
      })) << row.name;
    }
    EXPECT_FALSE(fs::exists(out.file("client"))) << row.name;
  }
}

TEST(ManifestPathRules, the_written_form_the_updater_accepts) {
  struct Row {
    const char* path;
    std::optional<std::string> problem;
  } rows[] = {
      {"", "is empty"},
      {"a\\b", "holds a backslash"},
      {"C:/x", "holds a colon"},
      {"/etc/x", "begins with \"/\""},
      {"a//b", "has an empty, \".\" or \"..\" component"},
      {"a/", "has an empty, \".\" or \"..\" component"},
      {"./a", "has an empty, \".\" or \"..\" component"},
      {"a/../b", "has an empty, \".\" or \"..\" component"},
      {"..", "has an empty, \".\" or \"..\" component"},
      {"\xed\xa0\x80", "is not valid UTF-8"},  // a surrogate
      {"...", std::nullopt},
      {"a..", std::nullopt},
      {".cfg", std::nullopt},
      {"with space/\xc3\xa9.txt", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(publish::manifest_path_problem(r.path), r.problem) << r.path;
}

TEST_F(Publish, a_link_to_a_file_inside_the_folder_is_published_as_a_copy_under_its_own_name) {
  game_.write("real/data.bin", compressible(5000));
  fs::create_symlink("real/data.bin", game_.file("alias.bin"));
  build(out_.path() / "client");
  EXPECT_FALSE(fs::is_symlink(out_.file("client/alias.bin")));
  EXPECT_EQ(out_.read("client/alias.bin"), compressible(5000));
  const auto manifest = parse_document(out_.read("client/manifest.json"));
  EXPECT_EQ(manifest["alias.bin"], manifest["real/data.bin"]);
}

TEST_F(Publish, build_refuses_a_client_folder_that_is_not_empty_or_lies_inside_the_game) {
  const std::string inside_each_other =
      ": the client folder and the game folder must not lie inside each other";
  make_sample_game();
  out_.write("client/old", "x");
  EXPECT_TRUE(test::throws<Failure>(
      [&] { build(out_.path() / "client"); },
      out_.file("client").native() + ": not empty; a client folder is built into a new or empty folder"));
  EXPECT_EQ(out_.read("client/old"), "x");
  EXPECT_TRUE(test::throws<Failure>([&] { build(game_.path() / "client"); },
                                    game_.file("client").native() + inside_each_other));
  EXPECT_FALSE(fs::exists(game_.file("client")));
  // Nor is a folder made on the way to it left in the game.
  EXPECT_TRUE(test::throws<Failure>([&] { build(game_.path() / "out/client"); },
                                    game_.file("out/client").native() + inside_each_other));
  EXPECT_FALSE(fs::exists(game_.file("out")));
}

TEST_F(Publish, a_manifest_longer_than_the_updater_reads_fails_the_build_and_removes_what_it_wrote) {
  game_.write("a.txt", "a");
  game_.write("b.txt", "b");
  BuildOptions options{game_.path().native(), out_.file("client").native(), 0, {}};
  options.max_document_size = 100;
  EXPECT_TRUE(test::throws<Failure>(
      [&] { publish::build_client_folder(options, SigningKey::load(key_file_)); },
      "manifest.json would be 163 bytes, more than the 100 bytes that the updater reads"));
  EXPECT_FALSE(fs::exists(out_.file("client")));
}

TEST_F(Publish, a_file_that_cannot_be_read_fails_the_build_and_removes_what_it_wrote) {
  struct Row {
    const char* name;
    const char* client;  // below the output folder
    bool target_exists;  // an empty folder given, or a new one made
  } rows[] = {{"new folder", "client", false},
              {"new folder below new folders", "new/deeper/client", false},
              {"empty folder given", "client", true}};
  const SigningKey key = SigningKey::load(key_file_);  // read here: the child may not
  for (const auto& row : rows) {
    test::TempDir game, out;
    for (int i = 0; i < 8; ++i) game.write("data/f" + std::to_string(i), compressible(5000));
    fs::permissions(game.write("data/locked.bin", "secret"), fs::perms::none);
    fs::permissions(out.path(), fs::perms::all);
    if (row.target_exists) {
      fs::create_directory(out.file("client"));
      fs::permissions(out.file("client"), fs::perms::all);
    }
    const std::string result = test::in_unprivileged_child([&] {
      BuildOptions options{game.path().native(), out.file(row.client).native(), 2, {}};
      const auto failure = test::thrown_message<Failure>([&] { publish::build_client_folder(options, key); });
      return failure.value_or("built");
    });
    EXPECT_TRUE(result.starts_with("data/locked.bin: cannot open: ")) << row.name << ": " << result;
    EXPECT_EQ(fs::exists(out.file(row.client)), row.target_exists) << row.name;
    EXPECT_EQ(fs::is_empty(out.path()), !row.target_exists) << row.name;
    if (row.target_exists) {
      EXPECT_TRUE(fs::is_empty(out.file("client"))) << row.name;
    }
  }
}

TEST_F(Publish, a_build_that_cannot_start_all_its_threads_goes_on_with_those_it_has) {
  test::TempDir game, out;
  for (int i = 0; i < 8; ++i) game.write("data/f" + std::to_string(i), compressible(5000 + i));
  fs::permissions(out.path(), fs::perms::all);
  const SigningKey key = SigningKey::load(key_file_);
  const std::string result = test::in_unprivileged_child([&] {
    // One process for the user: no further thread can be started.
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("setrlimit failed");
    BuildOptions options{game.path().native(), out.file("client").native(), 4, {}};
    return std::to_string(publish::build_client_folder(options, key).files);
  });
  EXPECT_EQ(result, "8");
  EXPECT_EQ(verify(out.file("client").native()).problems, std::vector<std::string>{});
}

// --- keys and the updater manifest -------------------------------------------

TEST_F(Publish, keygen_writes_an_owner_only_key_refuses_to_overwrite_and_gives_the_public_key) {
  struct stat st {};
  ASSERT_EQ(::stat(key_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(public_hex_.size(), 64u);
  EXPECT_EQ(SigningKey::load(key_file_).public_key_hex(), public_hex_);
  const std::string before = keys_.read("key.pem");
  EXPECT_TRUE(test::throws<Failure>([&] { publish::generate_key_file(key_file_); },
                                    key_file_ + ": already exists; refusing to overwrite a key"));
  EXPECT_EQ(keys_.read("key.pem"), before);
  fs::create_symlink(keys_.file("elsewhere"), keys_.file("link.pem"));
  EXPECT_TRUE(test::throws<Failure>(
      [&] { publish::generate_key_file(keys_.file("link.pem").native()); },
      keys_.file("link.pem").native() + ": already exists; refusing to overwrite a key"));
  EXPECT_FALSE(fs::exists(keys_.file("elsewhere")));
}

TEST_F(Publish, everything_the_publisher_writes_is_readable_by_all_and_writable_by_the_deployer_alone) {
  make_sample_game();
  const fs::path client = out_.path() / "client";
  build(client);
  const std::string build_file = out_.write("dist/updater.exe", test::windows_build(2)).native();
  publish::publish_updater_build({build_file, 2, client.native(), "updater.exe", 1 << 20},
                                 SigningKey::load(key_file_));
  for (const char* name :
       {"manifest.json", "manifest.json.sig", "data/level one.txt", "data/level one.txt.gz",
        "system/orvanel.exe", "updater.exe", "updater_manifest.json", "updater_manifest.json.sig"}) {
    EXPECT_EQ(fs::status(client / name).permissions() & fs::perms::all, fs::perms(0644)) << name;
  }
}

TEST_F(Publish, self_update_writes_the_build_and_a_signed_updater_manifest) {
  make_sample_game();
  const fs::path client = out_.path() / "client";
  build(client);
  const std::string build = test::windows_build(2, "build 2");
  const std::string build_file = out_.write("dist/updater.exe", build).native();
  publish::publish_updater_build({build_file, 2, client.native(), "bin/updater-2.exe", 1 << 20},
                                 SigningKey::load(key_file_));
  const std::string bytes = out_.read("client/updater_manifest.json");
  EXPECT_EQ(bytes, "{\n  \"version\": 2,\n  \"filename\": \"bin/updater-2.exe\",\n  \"hash\": \"" +
                       get_md5_bytes(build) + "\"\n}\n");
  EXPECT_TRUE(verify_signature(bytes, signature_text(out_.read("client/updater_manifest.json.sig")),
                               public_hex_, true));
  EXPECT_EQ(out_.read("client/bin/updater-2.exe"), build);

  // The updater's own signed fetch takes the document.
  test::TestServer server;
  serve_client_folder(server, client, "key");
  Config c = builtin_config();
  c.SIGNING_PUBLIC_KEY = public_hex_;
  test::ConfigScope scope(c);
  HttpClient http;
  const ordered_json fetched =
      _fetch_verified_json(http, server.url() + "key/", "updater_manifest.json", "updater_manifest.json.sig");
  EXPECT_EQ(fetched, parse_document(bytes));
}

TEST_F(Publish, self_update_refuses_names_the_updater_would_refuse_or_that_collide) {
  make_sample_game();
  const fs::path client = out_.path() / "client";
  build(client);
  const std::string build_file = out_.write("updater.exe", test::windows_build(2)).native();
  struct Row {
    const char* filename;
    std::string message;
  } rows[] = {
      {"..\\updater.exe", "'..\\\\updater.exe' holds a backslash, which the updater refuses"},
      {"../updater.exe",
       "'../updater.exe' has an empty, \".\" or \"..\" component, which the updater refuses"},
      {"manifest.json", "'manifest.json' has the name of a document that the client folder holds itself"},
      {"System/Orvanel.exe",
       "'System/Orvanel.exe' is a file of the game manifest; the build would take its place"},
      {"data/level one.txt.gz",
       "'data/level one.txt.gz' is a file of the game manifest; the build would take its place"},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(test::throws<Failure>(
        [&] {
          publish::publish_updater_build({build_file, 2, client.native(), r.filename, 1 << 20},
                                         SigningKey::load(key_file_));
        },
        r.message))
        << r.filename;
  }
  EXPECT_FALSE(fs::exists(client / "updater_manifest.json"));
  EXPECT_EQ(verify(client.native()).problems, std::vector<std::string>{});
}

TEST_F(Publish, self_update_refuses_a_build_that_does_not_carry_the_version_it_is_announced_as) {
  make_sample_game();
  const fs::path client = out_.path() / "client";
  build(client);
  const auto before = tree_contents(client);
  const std::string as_built = test::windows_build(2);
  struct Row {
    const char* name;
    std::string build;
    std::string refusal;  // after the build file's name
  } rows[] = {
      {"another version", test::windows_build(3),
       ": carries version 3, not 2; announced as another version, it would be downloaded on every run"},
      {"the version in the high fields", test::windows_build((std::uint64_t{1} << 48) | 2),
       ": carries version 281474976710658, not 2; announced as another version, it would be downloaded on "
       "every run"},
      {"no executable", "MZ build 2",
       ": carries no Windows version resource, where an updater build names its version"},
      {"an image cut before its resources", as_built.substr(0, 0x220),
       ": carries no Windows version resource, where an updater build names its version"},
      {"a resource table pointing past the end",
       [&] {
         std::string b = as_built;
         b[0x200 + 0x14] = '\x7f';  // the type's folder, far outside the image
         return b;
       }(),
       ": carries no Windows version resource, where an updater build names its version"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string build_file = out_.write("dist/updater.exe", r.build).native();
    EXPECT_TRUE(test::throws<Failure>(
        [&] {
          publish::self_update_client_folder({build_file, 2, client.native(), "updater.exe", 1 << 20},
                                             SigningKey::load(key_file_));
        },
        build_file + r.refusal));
    EXPECT_TRUE(tree_contents(client) == before);
  }
  const std::string build_file = out_.write("dist/updater.exe", as_built).native();
  publish::self_update_client_folder({build_file, 2, client.native(), "updater.exe", 1 << 20},
                                     SigningKey::load(key_file_));
  EXPECT_EQ(out_.read("client/updater.exe"), as_built);
  // A Linux build carries no version resource to hold it to.
  const std::string linux_build = std::string(
                                      "\x7f"
                                      "ELF\x02\x01\x01",
                                      7) +
                                  "a Linux build";
  const std::string linux_file = out_.write("dist/updater", linux_build).native();
  publish::self_update_client_folder({linux_file, 3, client.native(), "updater", 1 << 20},
                                     SigningKey::load(key_file_));
  EXPECT_EQ(out_.read("client/updater"), linux_build);
}

TEST_F(Publish, a_self_update_that_cannot_write_all_its_files_changes_nothing_in_the_client_folder) {
  make_sample_game();
  const fs::path client = out_.path() / "client";
  build(client);
  const std::string build_file = out_.write("updater.exe", test::windows_build(2)).native();
  // A folder where a file is to go makes that write fail.
  for (const char* in_the_way : {"updater.exe", "updater_manifest.json", "updater_manifest.json.sig"}) {
    fs::create_directory(client / in_the_way);
    const auto before = tree_contents(client);
    EXPECT_TRUE(test::throws<Failure>(
        [&] {
          publish::publish_updater_build({build_file, 2, client.native(), "updater.exe", 1 << 20},
                                         SigningKey::load(key_file_));
        },
        (client / in_the_way).native() + ": is a folder, where a file is to go"))
        << in_the_way;
    EXPECT_TRUE(tree_contents(client) == before) << in_the_way << ": the client folder changed";
    fs::remove(client / in_the_way);
  }
  EXPECT_EQ(verify(client.native()).problems, std::vector<std::string>{});
}

// --- the command ------------------------------------------------------------

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

int run_tool(const std::string& args) {
  const int status =
      std::system((std::string(UPDATER_PUBLISH_EXE) + " " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The usage and the parser read one table: every option that a command
// takes is in its usage, and every option its usage names is taken.
TEST(CommandTable, each_commands_usage_names_exactly_the_options_it_takes) {
  std::set<std::string> names;
  for (const publish::Command& command : publish::command_table()) {
    SCOPED_TRACE(std::string(command.name));
    EXPECT_TRUE(names.insert(std::string(command.name)).second) << "listed twice";
    const std::string usage(command.usage);
    EXPECT_TRUE(usage.starts_with("  " + std::string(command.name) + " ")) << usage;
    std::set<std::string> named;
    for (std::size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
      std::size_t end = at + 2;
      while (end < usage.size() &&
             (std::islower(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) {
        ++end;
      }
      named.insert(usage.substr(at + 2, end - at - 2));
    }
    std::set<std::string> taken;
    for (const auto list : {&command.options, &command.flags}) {
      for (const auto option : *list) taken.insert(std::string(option));
    }
    // Every command takes the common options; a usage may name them.
    for (const auto option : publish::common_options) named.erase(std::string(option));
    EXPECT_EQ(named, taken);
    EXPECT_NE(publish::usage_text().find(usage), std::string::npos);
  }
  EXPECT_EQ(names.size(), 9u);
}

TEST_F(Publish, the_command_exits_0_when_done_1_when_refused_or_damaged_and_64_on_a_usage_error) {
  make_sample_game();
  const std::string key = "'" + key_file_ + "'";
  const std::string game = "'" + game_.path().native() + "'";
  const std::string client = "'" + (out_.path() / "client").native() + "'";
  const std::string access(64, 'c');
  struct Row {
    const char* name;
    std::string args;
    int status;
  } rows[] = {
      {"no command", "", 64},
      {"help", "--help", 0},
      {"unknown command", "publish", 64},
      {"unknown option", "build --key " + key + " --from " + game + " --to " + client + " --fast 1", 64},
      {"missing option", "build --key " + key + " --from " + game, 64},
      {"bad job count", "build --key " + key + " --from " + game + " --to " + client + " --jobs many", 64},
      {"build without an access key", "build --key " + key + " --from " + game + " --to " + client, 64},
      {"build", "build --key " + key + " --from " + game + " --to " + client + " --jobs 2 --client " + access,
       0},
      {"build into a full folder",
       "build --key " + key + " --from " + game + " --to " + client + " --client " + access, 1},
      {"verify", "verify --public-key " + public_hex_ + " " + client, 0},
      {"verify with a short key", "verify --public-key abc " + client, 64},
      {"verify with a key of 63 digits", "verify --public-key " + public_hex_.substr(1) + " " + client, 64},
      {"verify with a key of 65 digits", "verify --public-key " + public_hex_ + "0 " + client, 64},
      {"verify with a key holding no digit", "verify --public-key " + std::string(63, '0') + "g " + client,
       64},
      {"verify with the key in capitals", "verify --public-key " + upper(public_hex_) + " " + client, 0},
      {"verify with another key", "verify --public-key " + std::string(64, '0') + " " + client, 1},
      {"keygen over a key", "keygen --out " + key, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(run_tool(r.args), r.status) << r.name;
}

// A full standard output: the command fails instead of reporting success
// with its answer lost, and keygen leaves no key whose public half nobody saw.
TEST_F(Publish, the_command_fails_when_its_output_cannot_be_written) {
  make_sample_game();
  const std::string client = "'" + (out_.path() / "client").native() + "'";
  ASSERT_EQ(run_tool("build --key '" + key_file_ + "' --from '" + game_.path().native() + "' --to " + client +
                     " --client " + std::string(64, 'c')),
            0);
  const fs::path new_key = keys_.path() / "new.pem";
  struct Row {
    const char* name;
    std::string args;
  } rows[] = {
      {"keygen", "keygen --out '" + new_key.native() + "'"},
      {"verify", "verify --public-key " + public_hex_ + " " + client},
      {"help", "--help"},
  };
  for (const auto& r : rows) {
    const int status =
        std::system((std::string(UPDATER_PUBLISH_EXE) + " " + r.args + " >/dev/full 2>/dev/null").c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << r.name;
  }
  EXPECT_FALSE(fs::exists(new_key));
}

TEST_F(Publish, build_refuses_a_signing_key_that_lies_in_the_game_folder_and_writes_nothing) {
  make_sample_game();
  const fs::path key = game_.path() / "tools/deploy.pem";
  fs::create_directories(key.parent_path());
  fs::copy_file(key_file_, key);
  const fs::path client = out_.path() / "client";
  const fs::path err = out_.path() / "stderr.txt";
  const std::string command = std::string(UPDATER_PUBLISH_EXE) + " build --key '" + key.native() +
                              "' --from '" + game_.path().native() + "' --to '" + client.native() +
                              "' >/dev/null 2>'" + err.native() + "'";
  const int status = std::system(command.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_EQ(out_.read("stderr.txt"),
            "updater-publish: " + key.native() +
                ": the signing key lies inside the game folder; it would be published\n");
  EXPECT_FALSE(fs::exists(client));
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

// The command's standard output, with its exit status.
std::pair<int, std::string> run_tool_output(const std::string& args, const fs::path& out) {
  const int status = std::system(
      (std::string(UPDATER_PUBLISH_EXE) + " " + args + " >'" + out.native() + "' 2>/dev/null").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(out)};
}

bool lowercase_hex_64(const std::string& key) {
  return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(Publish, public_key_prints_the_key_files_public_key_again) {
  EXPECT_EQ(run_tool_output("public-key --key '" + key_file_ + "'", out_.path() / "stdout"),
            std::make_pair(0, public_hex_ + "\n"));
  EXPECT_EQ(run_tool("public-key --key '" + (out_.path() / "missing.pem").native() + "'"), 1);
  EXPECT_EQ(run_tool("public-key"), 64);
}

// What `deployment` writes is a deployment file that a packaged build takes
// as it stands, with the clients in the order named and fresh keys each time.
TEST_F(Publish, deployment_writes_a_file_that_a_packaged_build_takes_with_fresh_access_keys) {
  const fs::path file = out_.path() / "deployment.json";
  const std::string args = "deployment --key '" + key_file_ +
                           "' --server updates.kest.test --port 8443 --game-name 'Kest'"
                           " Kest.Live '\xc3\x86r\xc3\xb8 \xc3\x98st' kest-old --out ";
  const auto [status, printed] = run_tool_output(args + "'" + file.native() + "'", out_.path() / "stdout");
  ASSERT_EQ(status, 0);
  const auto written = ordered_json::parse(test::read_file(file));
  EXPECT_EQ(written["connection"],
            ordered_json::parse(
                R"({"server_address": "updates.kest.test", "server_port": 8443, "use_https": true})"));
  EXPECT_EQ(written["updater_ui"]["game_name"], "Kest");
  EXPECT_EQ(written["default_client"], "Kest.Live");
  EXPECT_EQ(written["signing_keys"]["public"], public_hex_);
  std::vector<std::string> names, keys;
  std::string listed;
  for (const auto& [name, key] : written["access_keys"].items()) {
    names.push_back(name);
    keys.push_back(key.get<std::string>());
    EXPECT_TRUE(lowercase_hex_64(keys.back())) << keys.back();
    listed += keys.back() + "  " + name + "\n";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Kest.Live", "\xc3\x86r\xc3\xb8 \xc3\x98st", "kest-old"}));
  EXPECT_EQ(printed, listed);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);

  // The build's own check of deployment files, for a packaged build.
  const fs::path header = out_.path() / "deployment.hpp";
  const std::string check = std::string("'") + UPDATER_CMAKE_COMMAND + "' -DFILE='" + file.native() +
                            "' -DSAMPLE='" UPDATER_SOURCE_DIR "/resources/deployment.json' -DPACKAGED=ON" +
                            " -DALLOW_SAMPLE=OFF -DHEADER='" + header.native() +
                            "' -P '" UPDATER_SOURCE_DIR "/cmake/deployment.cmake' >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
  EXPECT_NE(test::read_file(header).find("{\"Kest.Live\", \"" + keys[0] + "\"}"), std::string::npos);

  // Without the options the file names none of their members: the built-in
  // defaults stand.
  EXPECT_FALSE(written["updater_ui"].contains("updater_name"));
  EXPECT_FALSE(written.contains("paths"));
  EXPECT_FALSE(written.contains("self_update"));

  // Another file has other keys; an existing file is never replaced.
  const fs::path second = out_.path() / "second.json";
  ASSERT_EQ(run_tool(args + "'" + second.native() + "'"), 0);
  EXPECT_NE(ordered_json::parse(test::read_file(second))["access_keys"]["Kest.Live"], keys[0]);
  const std::string before = test::read_file(file);
  EXPECT_EQ(run_tool(args + "'" + file.native() + "'"), 1);
  EXPECT_EQ(test::read_file(file), before);
}

// The key that takes over in a change of signing key goes in as
// signing_keys.next, and the build takes the file with both keys.
TEST_F(Publish, deployment_names_a_next_key_that_the_build_takes_and_refuses_the_same_key_twice) {
  const fs::path next_key = keys_.path() / "next.pem";
  ASSERT_EQ(run_tool("keygen --out '" + next_key.native() + "'"), 0);
  const fs::path file = out_.path() / "deployment.json";
  const std::string args = "deployment --key '" + key_file_ +
                           "' --server updates.kest.test Kest.Live --out '" + file.native() + "' --next-key ";
  ASSERT_EQ(run_tool(args + "'" + next_key.native() + "'"), 0);
  const auto written = ordered_json::parse(test::read_file(file));
  EXPECT_EQ(written["signing_keys"]["public"], public_hex_);
  const auto next_hex = run_tool_output("public-key --key '" + next_key.native() + "'", out_.path() / "next");
  EXPECT_EQ(written["signing_keys"]["next"].get<std::string>() + "\n", next_hex.second);
  const fs::path header = out_.path() / "deployment.hpp";
  const std::string check = std::string("'") + UPDATER_CMAKE_COMMAND + "' -DFILE='" + file.native() +
                            "' -DSAMPLE='" UPDATER_SOURCE_DIR "/resources/deployment.json' -DPACKAGED=ON" +
                            " -DALLOW_SAMPLE=OFF -DHEADER='" + header.native() +
                            "' -P '" UPDATER_SOURCE_DIR "/cmake/deployment.cmake' >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
  EXPECT_NE(test::read_file(header).find("signing_next_public_key[] = \"" +
                                         written["signing_keys"]["next"].get<std::string>()),
            std::string::npos);

  const fs::path same = out_.path() / "same.json";
  EXPECT_EQ(run_tool("deployment --key '" + key_file_ + "' --server updates.kest.test Kest.Live --out '" +
                     same.native() + "' --next-key '" + key_file_ + "'"),
            1);
  EXPECT_FALSE(fs::exists(same));
}

// The updater's name, the game's executable and the build's version go into
// the members that the build reads, and the build takes them: the window's
// title, the launched path and the version resource follow.
TEST_F(Publish, deployment_writes_the_updater_name_game_executable_and_version_that_the_build_carries) {
  const fs::path file = out_.path() / "deployment.json";
  ASSERT_EQ(run_tool("deployment --key '" + key_file_ +
                     "' --server updates.kest.test --game-name Kest --updater-name 'Launcher \xc3\x86' "
                     "--game-exe 'bin/kest game.exe' --version 7 --out '" +
                     file.native() + "' Kest.Live"),
            0);
  const auto written = ordered_json::parse(test::read_file(file));
  EXPECT_EQ(written["updater_ui"],
            ordered_json::parse(R"({"game_name": "Kest", "updater_name": "Launcher \u00c6"})"));
  EXPECT_EQ(written["paths"], ordered_json::parse(R"({"game_exe_relative_path": "bin/kest game.exe"})"));
  EXPECT_EQ(written["self_update"], ordered_json::parse(R"({"updater_version": 7})"));

  const fs::path header = out_.path() / "deployment.hpp";
  const std::string check = std::string("'") + UPDATER_CMAKE_COMMAND + "' -DFILE='" + file.native() +
                            "' -DSAMPLE='" UPDATER_SOURCE_DIR "/resources/deployment.json' -DPACKAGED=ON" +
                            " -DALLOW_SAMPLE=OFF -DHEADER='" + header.native() +
                            "' -P '" UPDATER_SOURCE_DIR "/cmake/deployment.cmake' >/dev/null 2>&1";
  ASSERT_EQ(std::system(check.c_str()), 0);
  const std::string carried = test::read_file(header);
  for (const std::string expected :
       {R"(updater_name[] = "\x4c\x61\x75\x6e\x63\x68\x65\x72\x20\xc3\x86";)",
        R"(game_exe_relative_path[] = "bin/kest game.exe";)", "updater_version = 7;"}) {
    EXPECT_NE(carried.find(expected), std::string::npos) << expected << "\n" << carried;
  }
}

TEST_F(Publish, deployment_refuses_what_the_build_would_refuse_and_writes_nothing) {
  const std::string key = " --key '" + key_file_ + "'";
  const fs::path file = out_.path() / "deployment.json";
  const std::string out = " --out '" + file.native() + "'";
  struct Row {
    const char* name;
    std::string args;
    int status;
  } rows[] = {
      {"no client", "deployment" + key + " --server updates.kest.test" + out, 64},
      {"no server", "deployment" + key + out + " Kest.Live", 64},
      {"no key", "deployment --server updates.kest.test" + out + " Kest.Live", 64},
      {"a client named twice", "deployment" + key + " --server updates.kest.test" + out + " Kest Kest", 1},
      {"an empty client name", "deployment" + key + " --server updates.kest.test" + out + " ''", 1},
      {"a semicolon in a name", "deployment" + key + " --server updates.kest.test" + out + " 'a;b'", 1},
      {"a URL for the server", "deployment" + key + " --server https://updates.kest.test" + out + " Kest", 1},
      {"port 0", "deployment" + key + " --server updates.kest.test --port 0" + out + " Kest", 1},
      {"port 65536", "deployment" + key + " --server updates.kest.test --port 65536" + out + " Kest", 1},
      {"an empty updater name", "deployment" + key + " --server h --updater-name ''" + out + " K", 1},
      {"a tab in the updater name",
       "deployment" + key + " --server h --updater-name \"$(printf 'Up\\tdater')\"" + out + " K", 1},
      {"an absolute game executable", "deployment" + key + " --server h --game-exe /bin/kest" + out + " K",
       1},
      {"a game executable with a backslash",
       "deployment" + key + " --server h --game-exe 'bin\\kest.exe'" + out + " K", 1},
      {"a game executable that climbs out",
       "deployment" + key + " --server h --game-exe bin/../../kest.exe" + out + " K", 1},
      {"a negative version", "deployment" + key + " --server h --version -1" + out + " K", 1},
      {"a version of 19 digits",
       "deployment" + key + " --server h --version 1000000000000000000" + out + " K", 1},
      {"a version that is not a number", "deployment" + key + " --server h --version 2a" + out + " K", 64},
      {"a key file that is not one",
       "deployment --key '" + file.native() + ".missing' --server h" + out + " K", 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(run_tool(r.args), r.status) << r.name;
    EXPECT_FALSE(fs::exists(file)) << r.name;
  }
}

}  // namespace
}  // namespace updater
