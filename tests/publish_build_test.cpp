// The publishing tool's build: what it writes is what the updater's own
// signed fetch, confinement and download accept, the compressed copies it
// makes, its output the same for every thread count, and a build that fails
// part way removes what it wrote.
#include "tests/support/publish_fixture.hpp"

namespace updater {
namespace {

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

TEST_F(Publish, a_link_to_a_file_inside_the_folder_is_published_as_a_copy_under_its_own_name) {
  game_.write("real/data.bin", compressible(5000));
  fs::create_symlink("real/data.bin", game_.file("alias.bin"));
  build(out_.path() / "client");
  EXPECT_FALSE(fs::is_symlink(out_.file("client/alias.bin")));
  EXPECT_EQ(out_.read("client/alias.bin"), compressible(5000));
  const auto manifest = parse_document(out_.read("client/manifest.json"));
  EXPECT_EQ(manifest["alias.bin"], manifest["real/data.bin"]);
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

}  // namespace
}  // namespace updater
