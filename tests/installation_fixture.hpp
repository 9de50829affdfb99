// An installation folder on disk and a real server on 127.0.0.1 that
// publishes a signed client folder for it, with the configuration of a run
// installed for the length of one test. A fixture that needs other values
// derives from it and installs them with a ConfigScope member of its own,
// which comes after this one's and is undone before it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "engine/digest.hpp"
#include "engine/http.hpp"
#include "engine/update_run.hpp"
#include "tests/recording_window.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace updater::test {

using Files = std::vector<std::pair<std::string, std::string>>;

inline const std::string fixture_access_key =
    "5a656c74682e4d61696e0000000000000000000000000000000000000000abcd";
inline const std::string fixture_client = "Zelth.Main";
inline const std::string fixture_up_to_date = "Client 'Zelth.Main' is up to date! Ready to play.";
inline const std::string fixture_connecting = "Connecting to server (Zelth.Main)...";

class Installation : public ::testing::Test {
 protected:
  Installation() : scope_(test_config()), http_(fast_client()) {}

  Config test_config() const {
    Config c = builtin_config();
    c.SERVER_ADDRESS = "127.0.0.1";
    c.SERVER_PORT = std::to_string(server_.port());
    c.USE_HTTPS = false;
    c.CLIENT_KEYS = {{fixture_client, fixture_access_key}};
    c.DEFAULT_CLIENT = fixture_client;
    c.SIGNING_PUBLIC_KEY = keys_.public_hex();
    c.REQUIRE_SIGNATURE = true;
    StartContext start;
    start.mode = RunMode::Development;
    start.program_dir = install_.path().string();
    start.working_dir = start.program_dir;
    derive_paths(c, start);
    return c;
  }

  static HttpClientOptions fast_client() {
    HttpClientOptions options;
    options.timeouts = {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5),
                        std::chrono::seconds(5)};
    return options;
  }

  // Where the server holds `rel` in the folder of the access key `key`.
  static std::string in_folder(const std::string& key, const std::string& rel) {
    return "/" + key + "/" + rel;
  }
  static std::string in_folder(const std::string& rel) { return in_folder(fixture_access_key, rel); }

  // A signed manifest with exactly these bytes.
  void publish_manifest(const std::string& text) {
    server_.serve(in_folder("manifest.json"), text);
    server_.serve(in_folder("manifest.json.sig"), keys_.sign_hex(text) + "\n");
  }

  // A signed manifest listing `files` in this order with their digests, and
  // the files.
  void publish(const Files& files) {
    ordered_json manifest = ordered_json::object();
    for (const auto& [path, content] : files) {
      manifest[path] = {{"hash", get_md5_bytes(content)}};
      server_.serve(in_folder(path), content);
    }
    publish_manifest(manifest.dump());
  }

  RunOutcome run(RecordingWindow& window) { return update_process(http_, window); }

  // A run whose outcome must be `expected`; its statuses.
  std::vector<std::string> run_expecting(RunOutcome expected) {
    RecordingWindow window(fixture_client);
    EXPECT_EQ(run(window), expected);
    return window.statuses();
  }

  // Every entry below the installation folder, as sorted relative paths.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(install_.path())) {
      out.push_back(entry.path().lexically_relative(install_.path()).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::size_t request_count() const { return server_.requests().size(); }

  // The paths below the client folder requested so far, in order; a request
  // outside it as its whole target.
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    const std::string prefix = in_folder("");
    for (const auto& request : server_.requests()) {
      out.push_back(request.target.starts_with(prefix) ? request.target.substr(prefix.size())
                                                       : request.target);
    }
    return out;
  }

  TempDir install_;
  TestServer server_;
  TestKeyPair keys_;
  ConfigScope scope_;
  HttpClient http_;
};

}  // namespace updater::test
