// The publishing tool's deployment command: the deployment file that a
// packaged build takes, and what it refuses. And the other way: the client
// folders of a deployment file that renames its documents.
#include <sys/wait.h>

#include "engine/sha256.hpp"
#include "tests/support/publish_fixture.hpp"

namespace updater {
namespace {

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

// --- a deployment that renames its documents ---------------------------------

// The command's exit status and what it printed to either stream.
std::pair<int, std::string> run_tool_said(const std::string& args, const fs::path& out) {
  const int status =
      std::system((std::string(UPDATER_PUBLISH_EXE) + " " + args + " >'" + out.native() + "' 2>&1").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(out)};
}

// Every file of a folder whose name ends in `suffix`.
std::set<std::string> ending_in(const fs::path& dir, const std::string& suffix) {
  std::set<std::string> names;
  for (const auto& [rel, bytes] : tree_contents(dir)) {
    if (rel.ends_with(suffix)) names.insert(rel);
  }
  return names;
}

class RenamedDocuments : public Publish {
 protected:
  RenamedDocuments() {
    deployment_ = out_.write("kest.json", R"({
  "connection": {"server_address": "updates.kest.test"},
  "access_keys": {"Kest.Live": ")" + access_key_ +
                                              R"("},
  "paths": {"settings_filename": "kest.ini"},
  "manifest": {"manifest_filename": "kest~game.json", "compressed_suffix": ".z", "max_decompressed_size_mb": 1},
  "self_update": {"updater_manifest_filename": "kest-updater.json"}
}
)")
                      .native();
  }

  std::string build_args(const fs::path& client) const {
    return "build --key '" + key_file_ + "' --from '" + game_.path().native() + "' --to '" + client.native() +
           "' --client " + access_key_;
  }

  const std::string access_key_ = std::string(64, 'b');
  std::string deployment_;
};

// What the updater built with the file fetches is what the folder holds: the
// documents and the compressed copies under its names, none under the
// defaults, and the settings file's default name is a game file like another.
TEST_F(RenamedDocuments, build_self_update_and_verify_lay_the_folder_out_by_the_deployment_files_names) {
  make_sample_game();
  game_.write("updater.ini", "a game file here: this deployment's updater keeps kest.ini\n");
  const fs::path client = out_.path() / "client";
  ASSERT_EQ(run_tool(build_args(client) + " --deployment '" + deployment_ + "'"), 0);
  const std::string build_file = out_.write("dist/updater.exe", test::windows_build(2)).native();
  ASSERT_EQ(run_tool("self-update --key '" + key_file_ + "' --build '" + build_file + "' --version 2 --to '" +
                     client.native() + "' --deployment '" + deployment_ + "'"),
            0);

  const auto files = tree_contents(client);
  std::set<std::string> root;
  for (const auto& [rel, bytes] : files) {
    if (rel.find('/') == std::string::npos) root.insert(rel);
  }
  EXPECT_EQ(root, (std::set<std::string>{".cfg", "a..b", "empty", "kest-updater.json",
                                         "kest-updater.json.sig", "kest~game.json", "kest~game.json.sig",
                                         "release_metadata.signed", "updater.exe", "updater.ini"}));
  EXPECT_EQ(ending_in(client, ".z"),
            (std::set<std::string>{"data/level one.txt.z", "data/\xc3\xa9t\xc3\xa9/notes #1.txt.z"}));
  EXPECT_EQ(ending_in(client, ".gz"), std::set<std::string>{});
  const auto manifest = ordered_json::parse(files.at("kest~game.json"));
  EXPECT_TRUE(manifest.contains("updater.ini"));
  EXPECT_TRUE(manifest["data/level one.txt"]["compressed"].get<bool>());
  EXPECT_EQ(ordered_json::parse(files.at("kest-updater.json"))["filename"], "updater.exe");
  // The release metadata vouches for the renamed manifest.
  EXPECT_NE(files.at("release_metadata.signed").find(sha256_hex(files.at("kest~game.json"))),
            std::string::npos);

  const std::string verify_args = "verify --public-key " + public_hex_ + " '" + client.native() + "'";
  const auto [verified, said] =
      run_tool_said(verify_args + " --deployment '" + deployment_ + "'", out_.path() / "verify");
  EXPECT_EQ(verified, 0) << said;
  EXPECT_EQ(said, "OK: 7 files, 2 compressed copies, an updater build\n");
  // Under the default names there is no manifest to read.
  EXPECT_EQ(run_tool(verify_args), 1);
}

TEST_F(RenamedDocuments, the_deployment_files_settings_name_and_size_limit_refuse_a_game_file) {
  struct Row {
    const char* name;
    const char* path;
    std::string bytes;
    std::string refusal;
  } rows[] = {
      {"the settings file", "KEST.INI", "x",
       "updater-publish: 'KEST.INI' has the name of the settings file that the "
       "updater keeps beside itself"},
      {"the renamed manifest", "kest~game.json", "{}",
       "updater-publish: 'kest~game.json' has the name of a document that the client folder holds itself"},
      {"a file over the deployment's limit", "big.pak", std::string((1 << 20) + 1, 'k'),
       "updater-publish: 'big.pak' is 1048577 bytes, more than the 1048576 bytes that the updater installs"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempDir game;
    game.write("readme.txt", "Kest\n");
    game.write(r.path, r.bytes);
    const fs::path client = out_.path() / "client";
    const auto [status, said] = run_tool_said(
        "build --key '" + key_file_ + "' --from '" + game.path().native() + "' --to '" + client.native() +
            "' --client " + access_key_ + " --deployment '" + deployment_ + "'",
        out_.path() / "said");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, r.refusal + "\nupdater-publish: nothing written; 1 file(s) refused\n");
    EXPECT_FALSE(fs::exists(client / "kest~game.json"));
    // Without the file, under the default names and limit, it is published.
    ASSERT_EQ(run_tool("build --key '" + key_file_ + "' --from '" + game.path().native() + "' --to '" +
                       client.native() + "' --client " + access_key_),
              0);
    fs::remove_all(client);
  }
}

// A release published under the deployment's names goes on under them; a
// command given other names (a deployer who left --deployment out once) is
// refused before anything is staged, and the live release stays.
TEST_F(RenamedDocuments, a_site_published_under_other_names_is_refused_and_stays_as_it_was) {
  make_sample_game();
  const fs::path site = out_.path() / "site";
  fs::create_directories(site);
  const std::string release_args = "release --key '" + key_file_ + "' --from '" + game_.path().native() +
                                   "' --site '" + site.native() + "' --client " + access_key_;
  const std::string renamed = " --deployment '" + deployment_ + "'";
  ASSERT_EQ(run_tool(release_args + " --new-client" + renamed), 0);
  game_.write("readme.txt", "a second release\n");
  ASSERT_EQ(run_tool(release_args + renamed), 0);
  const auto before = tree_contents(site);
  const std::string live = (site / access_key_).native();
  const std::string refusal =
      "updater-publish: " + live +
      " holds no manifest.json, which every client folder holds: it was published under "
      "other document names. Give --deployment with the deployment file that its updater "
      "was built with (without it, the default names stand).\n";
  const std::string build_file = out_.write("dist/updater.exe", test::windows_build(2)).native();
  for (const std::string& args :
       {release_args,
        "rollback --key '" + key_file_ + "' --site '" + site.native() + "' --client " + access_key_,
        "self-update --key '" + key_file_ + "' --build '" + build_file + "' --version 2 --to '" + live +
            "'"}) {
    SCOPED_TRACE(args);
    const auto [status, said] = run_tool_said(args, out_.path() / "said");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, refusal);
    EXPECT_TRUE(tree_contents(site) == before);
  }
  const auto [listed, table] = run_tool_said(
      "releases --site '" + site.native() + "' --client " + access_key_ + renamed, out_.path() / "releases");
  EXPECT_EQ(listed, 0);
  EXPECT_NE(table.find("      2  20"), std::string::npos) << table;
  ASSERT_EQ(run_tool("rollback --key '" + key_file_ + "' --site '" + site.native() + "' --client " +
                     access_key_ + renamed),
            0);
  EXPECT_EQ(run_tool("verify --public-key " + public_hex_ + " '" + live + "'" + renamed), 0);
}

// The size limit comes from one place: the deployment file or --max-size,
// each read by the commands that hold a folder to it and refused by the rest.
TEST_F(RenamedDocuments, the_size_limit_is_taken_by_the_commands_that_read_it_and_refused_by_the_others) {
  make_sample_game();
  const fs::path client = out_.path() / "client";
  const fs::path file = out_.path() / "deployment.json";
  struct Row {
    const char* name;
    std::string args;
    int status;
  } rows[] = {
      {"both the deployment file and --max-size",
       build_args(client) + " --deployment '" + deployment_ + "' --max-size 1048576", 64},
      {"a size that is no whole number", build_args(client) + " --max-size 1MiB", 64},
      {"a negative size", build_args(client) + " --max-size -1", 64},
      {"a deployment file that is not there", build_args(client) + " --deployment '" + deployment_ + ".none'",
       1},
      {"a size to keygen", "keygen --out '" + (keys_.path() / "new.pem").native() + "' --max-size 1", 64},
      {"a size to deployment",
       "deployment --key '" + key_file_ + "' --server h --out '" + file.native() + "' --max-size 1 K", 64},
      {"a size to releases",
       "releases --site '" + out_.path().native() + "' --client " + access_key_ + " --max-size 1", 64},
      {"a size to build", build_args(client) + " --max-size 20000", 0},
      {"a size to verify",
       "verify --public-key " + public_hex_ + " '" + client.native() + "' --max-size 20000", 0},
      {"a size to verify below a file's",
       "verify --public-key " + public_hex_ + " '" + client.native() + "' --max-size 19999", 1},
  };
  for (const auto& r : rows) EXPECT_EQ(run_tool(r.args), r.status) << r.name;
  EXPECT_FALSE(fs::exists(keys_.path() / "new.pem"));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace updater
