#include "engine/self_update.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/atomic_write.hpp"
#include "engine/digest.hpp"
#include "engine/server.hpp"
#include "engine/signed_fetch.hpp"
#include "engine/updater_manifest.hpp"
#include "platform/helper_script.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "trust/confinement.hpp"
#include "trust/errors.hpp"

namespace updater {

namespace {

// The file at the new-build path goes, whoever wrote it; a folder of that
// name is no build and stays. The helper script is never touched here.
void remove_new_build(const std::string& new_build_path) {
  const std::filesystem::path path = platform::path_from_utf8(new_build_path);
  std::error_code ignored;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored))) return;
  std::filesystem::remove(path, ignored);
}

bool written_lately(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  const auto written = std::filesystem::last_write_time(path, error);
  if (error) return false;
  return std::filesystem::file_time_type::clock::now() - written < helper_attempt_window;
}

// Whether a helper launched lately for the announced build left its script
// or the build behind: the build then never took this executable's place,
// and this process is the old build again. A new-build file of another
// build belongs to an attempt for another version.
bool attempt_left_over(const std::string& executable_path, const std::string& announced_hash) {
  const std::filesystem::path script =
      platform::path_from_utf8(platform::helper_script_path(executable_path));
  const std::string new_build_path = executable_path + ".new";
  const std::filesystem::path new_build = platform::path_from_utf8(new_build_path);
  if (!written_lately(script) && !written_lately(new_build)) return false;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(new_build, error))) return true;
  return get_md5(new_build_path) == announced_hash;
}

void remove_attempt(const std::string& executable_path) {
  remove_new_build(executable_path + ".new");
  std::error_code ignored;
  std::filesystem::remove(platform::path_from_utf8(platform::helper_script_path(executable_path)), ignored);
}

}  // namespace

SelfUpdateReport _check_self_update(HttpClient& http, WindowPort& window, const std::string& base_url) {
  return _check_self_update(http, window, base_url, platform::current_executable_path(),
                            _launch_self_update_helper);
}

SelfUpdateReport _check_self_update(HttpClient& http, WindowPort& window, const std::string& base_url,
                                    const std::string& executable_path, const HelperLauncher& launch) {
  const Config& c = config();
  if (!c.ENABLE_SELF_UPDATE) return SelfUpdateReport::NotLaunched;
  if (c.RUN_MODE != RunMode::Packaged) return SelfUpdateReport::NotLaunched;

  window.update_ui("Checking for launcher updates...");

  VerifiedDocument manifest;
  try {
    manifest = _fetch_verified_document(http, base_url, c.UPDATER_MANIFEST_FILENAME,
                                        c.UPDATER_MANIFEST_SIGNATURE_FILENAME);
  } catch (const ManifestSecurityError&) {
    throw;
  } catch (const std::exception&) {
    // No updater manifest to be had: the run goes on with this build.
    return SelfUpdateReport::NotLaunched;
  }

  const UpdaterManifest announced = UpdaterManifest::parse(
      c.UPDATER_MANIFEST_FILENAME.value_or("The updater manifest"), manifest.value, manifest.bytes);

  const std::optional<std::string> version = announced.version.newer_than(c.UPDATER_VERSION);
  if (!version) return SelfUpdateReport::NotLaunched;
  if (!announced.has_hash) return SelfUpdateReport::NotLaunched;
  // A name that is not a text is refused as confinement would refuse it.
  if (!announced.filename) return SelfUpdateReport::NotLaunched;
  try {
    // Only the verdict counts: the build is written beside the executable,
    // whatever folder its name points into.
    sanitize_manifest_rel_path(*announced.filename);
  } catch (const ManifestSecurityError&) {
    return SelfUpdateReport::NotLaunched;
  }

  // The last attempt at this build did not finish (a helper that cannot run,
  // a move that failed): trying again would close the window at every run
  // and never reach the game. This run steps aside and clears the way for a
  // later one.
  if (!executable_path.empty() && announced.hash && attempt_left_over(executable_path, *announced.hash)) {
    window.update_ui("Launcher update v" + *version + " did not finish - continuing with this version...");
    remove_attempt(executable_path);
    return SelfUpdateReport::NotLaunched;
  }

  window.update_ui("Downloading launcher update v" + *version + "...");

  const std::string new_build_path = executable_path + ".new";
  try {
    const std::string url = base_url + encode_url_path(*announced.filename);
    const std::int64_t limit = c.MAX_DECOMPRESSED_SIZE;
    const std::size_t read_limit = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    std::string build = http.get_body(url, http.timeouts().build, read_limit);

    // A build that is too long or does not match was never written, so an
    // earlier new-build file stays where it is.
    if (limit < 0 || build.size() > read_limit) return SelfUpdateReport::NotLaunched;
    if (!announced.hash || get_md5_bytes(build) != *announced.hash) return SelfUpdateReport::NotLaunched;
    // Without the executable's own path there is no place for the build.
    if (executable_path.empty()) return SelfUpdateReport::NotLaunched;

    _atomic_write(new_build_path, build);
    build = std::string();
    if (launch(executable_path, new_build_path)) return SelfUpdateReport::Launched;
  } catch (const std::exception&) {
    // Any failure from the download on falls through to the clean-up.
  }
  remove_new_build(new_build_path);
  return SelfUpdateReport::NotLaunched;
}

bool _launch_self_update_helper(const std::string& executable_path, const std::string& new_build_path) {
  return platform::start_self_update_helper(executable_path, new_build_path);
}

}  // namespace updater
