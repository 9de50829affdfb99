// The publishing tool's keys and signing: keygen, public-key, and who may
// read and write what the publisher writes.
#include "tests/support/publish_fixture.hpp"

namespace updater {
namespace {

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

TEST_F(Publish, public_key_prints_the_key_files_public_key_again) {
  EXPECT_EQ(run_tool_output("public-key --key '" + key_file_ + "'", out_.path() / "stdout"),
            std::make_pair(0, public_hex_ + "\n"));
  EXPECT_EQ(run_tool("public-key --key '" + (out_.path() / "missing.pem").native() + "'"), 1);
  EXPECT_EQ(run_tool("public-key"), 64);
}

}  // namespace
}  // namespace updater
