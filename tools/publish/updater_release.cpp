#include "tools/publish/updater_release.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "config/json_document.hpp"
#include "engine/digest.hpp"
#include "engine/updater_manifest.hpp"
#include "platform/file_read.hpp"
#include "tools/publish/build_version.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/game_tree.hpp"
#include "tools/publish/path_rules.hpp"
#include "tools/publish/release_metadata.hpp"
#include "tools/publish/site_layout.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

std::string read_whole(const std::string& path, std::uint64_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw Failure(path + ": cannot read: " + ec.message());
  if (size > limit) {
    throw Failure(path + ": " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
                  " bytes that the updater downloads");
  }
  std::optional<std::string> bytes = platform::read_regular_file(path);
  if (!bytes) throw Failure(path + ": cannot read");
  return std::move(*bytes);
}

// The names that the game manifest of the folder lists, with their
// compressed copies.
bool listed_by_game_manifest(const std::string& client_dir, const std::string& name) {
  const std::optional<std::string> text = platform::read_regular_file(client_dir + "/" + manifest_name);
  if (!text) return false;
  nlohmann::ordered_json manifest;
  try {
    manifest = parse_json_keeping_order(*text);
  } catch (const std::invalid_argument&) {
    return false;
  }
  if (!manifest.is_object()) return false;
  const std::string folded = case_folded(name);
  for (const auto& [path, entry] : manifest.items()) {
    if (case_folded(path) == folded || case_folded(compressed_path(path)) == folded) return true;
  }
  return false;
}

// Whether `client_dir` is a kept release of a site, or a link to one.
bool is_released_folder(const std::string& client_dir) {
  std::error_code ec;
  const fs::path real = fs::canonical(client_dir, ec);
  if (ec) return false;
  const fs::path key = real.parent_path();
  return release_number(real.filename().native()) && key.parent_path().filename() == ".releases";
}

}  // namespace

void self_update_client_folder(const SelfUpdateOptions& options, const SigningKey& key, bool new_key) {
  // A key that the players do not hold is refused first, wherever it goes.
  if (!new_key) check_key_matches_live(options.client_dir, key);
  if (is_released_folder(options.client_dir)) {
    throw Failure(options.client_dir +
                  ": a released client folder; self-update would change the live release in place. Publish "
                  "the build in the next release: release --build FILE --version N");
  }
  publish_updater_build(options, key);
}

void publish_updater_build(const SelfUpdateOptions& options, const SigningKey& key) {
  if (!fs::is_directory(options.client_dir)) throw Failure(options.client_dir + ": not a folder");
  const std::string name =
      options.filename.empty() ? fs::path(options.build_file).filename().native() : options.filename;
  if (auto why = manifest_path_problem(name)) {
    throw Failure(shown_name(name) + " " + *why + ", which the updater refuses");
  }
  if (auto why = windows_name_problem(name)) throw Failure(shown_name(name) + " " + *why);
  if (is_document_name(name)) {
    throw Failure(shown_name(name) + " has the name of a document that the client folder holds itself");
  }
  if (listed_by_game_manifest(options.client_dir, name)) {
    throw Failure(shown_name(name) + " is a file of the game manifest; the build would take its place");
  }
  if (options.version < 0) throw Failure("the version must be a whole number of at least 0");

  const std::string build = read_whole(options.build_file, options.max_file_size);
  // A Linux build (an ELF image) names its version nowhere that can be
  // read; any other build is a Windows one, whose version resource does.
  if (!build.starts_with("\x7f"
                         "ELF")) {
    const std::optional<std::uint64_t> carried = windows_file_version(build);
    if (!carried) {
      throw Failure(options.build_file +
                    ": carries no Windows version resource, where an updater build names its version");
    }
    if (*carried != static_cast<std::uint64_t>(options.version)) {
      throw Failure(options.build_file + ": carries version " + std::to_string(*carried) + ", not " +
                    std::to_string(options.version) +
                    "; announced as another version, it would be downloaded on every run");
    }
  }
  const UpdaterManifest manifest{.version = AnnouncedVersion(options.version),
                                 .filename = name,
                                 .has_hash = true,
                                 .hash = get_md5_bytes(build)};
  const std::string bytes = manifest.to_json().dump(2, ' ', false) + "\n";

  const std::string signature = signature_file_body(key.sign_hex(bytes));

  const fs::path target = fs::path(options.client_dir) / name;
  const std::string dir = options.client_dir + "/";
  // Each write replaces a file by renaming over it, which fails on a folder. Tested for all three before the
  // first write: a document replaced without its signature file would make the updater refuse the folder.
  for (const std::string& path :
       {target.native(), dir + updater_manifest_name, dir + updater_manifest_signature_name}) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (fs::is_directory(st)) throw Failure(path + ": is a folder, where a file is to go");
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw Failure(name + ": cannot create its folder: " + ec.message());
  // The build lands before the document that announces it.
  write_file_atomically(target.native(), build);
  write_file_atomically(dir + updater_manifest_name, bytes);
  write_file_atomically(dir + updater_manifest_signature_name, signature);
}

}  // namespace updater::publish
