#include "tools/publish/client_folder.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/atomic_write.hpp"
#include "engine/manifest_entry.hpp"
#include "engine/md5.hpp"
#include "platform/links.hpp"
#include "tools/publish/gzip_copy.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/path_rules.hpp"
#include "tools/publish/site_layout.hpp"
#include "tools/publish/threads.hpp"

namespace fs = std::filesystem;

namespace updater::publish {

namespace {

// Gives the highest folder that the call made (empty when the client folder
// existed), so that a failed build can remove all of what it made.
fs::path prepare_target(const fs::path& game, const fs::path& client) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(client, ec);
  const bool exists = fs::exists(st);
  if (exists) {
    if (!fs::is_directory(st)) throw Failure(client.native() + ": exists and is not a folder");
    if (!fs::is_empty(client, ec) || ec) {
      throw Failure(client.native() + ": not empty; a client folder is built into a new or empty folder");
    }
  }
  // Tested before anything is made, so that a refusal leaves no folder in
  // the game.
  const fs::path g = fs::canonical(game);
  const fs::path c = fs::weakly_canonical(client);
  if (platform::lies_within(g.native(), c.native()) || platform::lies_within(c.native(), g.native())) {
    throw Failure(client.native() + ": the client folder and the game folder must not lie inside each other");
  }
  if (exists) return {};
  fs::path top = fs::absolute(client).lexically_normal();
  if (!top.has_filename()) top = top.parent_path();
  while (top.has_parent_path() && top.parent_path() != top &&
         !fs::exists(fs::symlink_status(top.parent_path(), ec))) {
    top = top.parent_path();
  }
  fs::create_directories(client, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove_all(top, ec);
    throw Failure(client.native() + ": cannot create: " + why);
  }
  return top;
}

// Removes what a failed build wrote: the folders it made, or what it put
// into the empty folder that it was given.
void clean_up(const fs::path& client, const fs::path& made) noexcept {
  std::error_code ec;
  if (!made.empty()) {
    fs::remove_all(made, ec);
    return;
  }
  for (fs::directory_iterator it(client, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

std::set<std::string> names_in_tree(const std::vector<GameFile>& files) {
  std::set<std::string> names;
  for (const auto& f : files) {
    names.insert(f.rel_path);
    for (auto slash = f.rel_path.find('/'); slash != std::string::npos;
         slash = f.rel_path.find('/', slash + 1)) {
      names.insert(f.rel_path.substr(0, slash));
    }
  }
  return names;
}

void make_folders(const std::vector<GameFile>& files, const std::string& client_dir) {
  std::set<std::string> dirs;
  for (const auto& f : files) {
    const auto slash = f.rel_path.rfind('/');
    if (slash != std::string::npos) dirs.insert(f.rel_path.substr(0, slash));
  }
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::create_directories(fs::path(client_dir) / d, ec);
    if (ec) throw Failure(d + ": cannot create its folder: " + ec.message());
  }
}

std::string manifest_document(const std::vector<GameFile>& files, const std::vector<PublishedFile>& results,
                              std::size_t max_document_size) {
  // The paths are unique and already in byte order: each member is
  // appended, never looked up, which would take time in the square of the
  // number of files.
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  auto& members = manifest.get_ref<nlohmann::ordered_json::object_t&>();
  members.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    members.emplace_back(files[i].rel_path, manifest_entry(results[i]).to_json());
  std::string bytes = manifest.dump(2, ' ', false) + "\n";
  if (bytes.size() > max_document_size) {
    throw Failure(manifest_name + " would be " + std::to_string(bytes.size()) + " bytes, more than the " +
                  std::to_string(max_document_size) + " bytes that the updater reads");
  }
  return bytes;
}

void write_signed_manifest(const std::string& client_dir, const std::string& bytes, const SigningKey& key) {
  const std::string dir = client_dir + "/";
  write_file_atomically(dir + manifest_name, bytes);
  write_file_atomically(dir + manifest_signature_name, signature_file_body(key.sign_hex(bytes)));
}

BuildSummary build_client_folder(const BuildOptions& options, const SigningKey& key) {
  const std::vector<GameFile> files = scan_game_folder(options.game_dir, options.scan);

  // "x" is not compressed when the game itself holds "x.gz": the copy would
  // take that file's place on the server.
  // The same holds for a folder of that name.
  const std::set<std::string> names = names_in_tree(files);

  const fs::path client(options.client_dir);
  const fs::path made = prepare_target(options.game_dir, client);

  try {
    make_folders(files, options.client_dir);
    std::vector<PublishedFile> results(files.size());
    const ChunkStore store(options.client_dir);
    for_each_file(files, options.threads, [&](std::size_t i) {
      const bool may_compress = !names.contains(compressed_path(files[i].rel_path));
      results[i] = publish_game_file(files[i], options.client_dir, may_compress);
      // The published copy is cut, not the game file: the list then holds
      // the very bytes that the entry's digest was taken of, even when the
      // game file changes meanwhile.
      if (files[i].size >= options.chunk_from) {
        const std::string copy = options.client_dir + "/" + files[i].rel_path;
        results[i].chunk_list = store.add_file(copy, chunk_parameters(), results[i].compressed).list_sha256;
      }
    });
    BuildSummary summary;
    for (const auto& r : results) {
      summary.bytes += r.size;
      if (r.compressed) ++summary.compressed;
      if (r.chunk_list) ++summary.chunked;
    }
    summary.files = files.size();
    write_signed_manifest(options.client_dir, manifest_document(files, results, options.max_document_size),
                          key);
    summary.warnings = served_name_warnings(files);
    // The client folder lies in the site's root, whose listing would show
    // its name, the access key.
    fs::path site = fs::absolute(client).lexically_normal();
    if (!site.has_filename()) site = site.parent_path();
    try {
      guard_listing(site.parent_path().native());
    } catch (const Failure& e) {
      summary.warnings.push_back(std::string(e.what()) +
                                 "; a server that lists folders shows the access key");
    }
    return summary;
  } catch (...) {
    clean_up(client, made);
    throw;
  }
}

}  // namespace updater::publish
