// The publishing tool's self-update: the updater's build and its signed
// updater manifest, and what it refuses.
#include "tests/support/publish_fixture.hpp"

namespace updater {
namespace {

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

}  // namespace
}  // namespace updater
