// The publishing tool's verify: it finds each kind of damage, over a folder,
// HTTP and HTTPS alike.
#include "tests/support/publish_fixture.hpp"

namespace updater {
namespace {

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

}  // namespace
}  // namespace updater
