// The tree that both window benches run over, published on a local server,
// and the configuration that points the window at it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "engine/digest.hpp"
#include "engine/server.hpp"
#include "platform/utf8.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/test_server.hpp"

namespace updater::bench {

inline const std::string access_key = "5a656c74682e4d61696e000000000000000000000000000000000000000bench";

struct Tree {
  std::vector<std::pair<std::string, std::string>> files;  // manifest path, content
  std::size_t to_download = 0;
};

inline Tree make_tree(std::size_t entries, std::size_t to_download) {
  Tree tree;
  tree.to_download = std::min(to_download, entries);
  for (std::size_t i = 0; i < entries; ++i) {
    tree.files.emplace_back("data/d" + std::to_string(i / 1000) + "/file " + std::to_string(i) + ".txt",
                            "entry " + std::to_string(i) + "\n");
  }
  return tree;
}

// The installation before a run: every file but the last `to_download`.
inline void lay_out(const Tree& tree, const std::filesystem::path& install) {
  std::filesystem::remove_all(install / "data");
  const std::size_t present = tree.files.size() - tree.to_download;
  for (std::size_t i = 0; i < tree.files.size(); ++i) {
    const std::filesystem::path path = install / platform::path_from_utf8(tree.files[i].first);
    if (i % 1000 == 0) std::filesystem::create_directories(path.parent_path());
    if (i < present) std::ofstream(path, std::ios::binary) << tree.files[i].second;
  }
}

// The signed manifest of the tree and the files that a run downloads.
inline void publish(const Tree& tree, test::TestServer& server, const test::TestKeyPair& keys) {
  // Written out directly: adding 100,000 members to an ordered JSON object
  // one by one would search the members each time.
  std::string text = "{";
  for (const auto& [path, content] : tree.files) {
    if (text.size() > 1) text += ",";
    text += ordered_json(path).dump() + ":{\"hash\":\"" + get_md5_bytes(content) + "\"}";
  }
  text += "}";
  const std::string folder = "/" + access_key + "/";
  server.serve(folder + "manifest.json", text);
  server.serve(folder + "manifest.json.sig", keys.sign_hex(text));
  for (std::size_t i = tree.files.size() - tree.to_download; i < tree.files.size(); ++i) {
    server.serve(folder + encode_url_path(tree.files[i].first), tree.files[i].second);
  }
}

// The configuration of a development run from `install` against `server`.
inline void install_bench_configuration(const test::TestServer& server, const test::TestKeyPair& keys,
                                        const std::filesystem::path& install) {
  Config c = builtin_config();
  c.SERVER_ADDRESS = "127.0.0.1";
  c.SERVER_PORT = std::to_string(server.port());
  c.USE_HTTPS = false;
  c.CLIENT_KEYS = {{"Zelth.Main", access_key}};
  c.DEFAULT_CLIENT = "Zelth.Main";
  c.SIGNING_PUBLIC_KEY = keys.public_hex();
  StartContext start;
  start.mode = RunMode::Development;
  start.program_dir = platform::utf8_from_path(install);
  start.working_dir = start.program_dir;
  derive_paths(c, start);
  install_configuration(c);
}

}  // namespace updater::bench
