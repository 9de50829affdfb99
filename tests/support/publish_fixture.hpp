// What the publishing tool's tests share: a sample game, a signing key and
// the build and verify calls on them, the servers of a client folder and the
// tool run as a command. Included by one file of each test program; its
// functions are inline so that a program that leaves one unused still builds.
#pragma once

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
inline std::string compressible(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog ";
  s.resize(n);
  return s;
}

inline std::string incompressible(std::size_t n, unsigned seed) {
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
inline void serve_client_folder(test::TestServer& server, const fs::path& client,
                                const std::string& access_key) {
  for (const auto& [rel, bytes] : tree_contents(client)) {
    server.serve("/" + access_key + "/" + encode_url_path(rel), bytes);
  }
}

// The command's exit status, its output dropped.
inline int run_tool(const std::string& args) {
  const int status =
      std::system((std::string(UPDATER_PUBLISH_EXE) + " " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The text in upper case.
inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The command's standard output, with its exit status.
inline std::pair<int, std::string> run_tool_output(const std::string& args, const fs::path& out) {
  const int status = std::system(
      (std::string(UPDATER_PUBLISH_EXE) + " " + args + " >'" + out.native() + "' 2>/dev/null").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(out)};
}

inline bool lowercase_hex_64(const std::string& key) {
  return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace
}  // namespace updater
