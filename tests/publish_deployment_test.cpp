// The publishing tool's deployment command: the deployment file that a
// packaged build takes, and what it refuses.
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

}  // namespace
}  // namespace updater
