#include "engine/update_run.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "config/json.hpp"
#include "engine/digest.hpp"
#include "engine/download.hpp"
#include "engine/install_record.hpp"
#include "engine/manifest_entry.hpp"
#include "engine/pack_fetch.hpp"
#include "engine/release_metadata.hpp"
#include "engine/release_record.hpp"
#include "engine/removed_files.hpp"
#include "engine/self_update.hpp"
#include "engine/server.hpp"
#include "engine/signed_fetch.hpp"
#include "platform/folder_lock.hpp"
#include "platform/links.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "trust/confinement.hpp"
#include "trust/errors.hpp"

namespace updater {

namespace {

constexpr std::chrono::milliseconds restart_close_delay{300};

constexpr const char* another_run_message = "Another update is running in this folder";

// The folder that will hold `local_path`, with every missing folder above it.
// A file standing where a folder is needed is a failure that names the path.
void create_parent_folders(const std::string& local_path) {
  const std::string folder = platform::parent_path(local_path);
  if (folder.empty()) return;
  std::error_code ec;
  // The system would end the name at a zero byte and make a folder that the
  // manifest never named. Such a name is written quoted, since a message
  // ends at its first zero byte.
  if (folder.find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    throw Failure("Cannot create the folder " + quoted_form(folder) + ": " + ec.message());
  }
  const std::filesystem::path path = platform::path_from_utf8(folder);
  // Most files go to a folder that is there already: one look settles it.
  if (std::filesystem::is_directory(path, ec)) return;
  ec.clear();
  std::filesystem::create_directories(path, ec);
  if (!ec && !std::filesystem::is_directory(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) throw Failure("Cannot create the folder " + folder + ": " + ec.message());
}

// One file of the download list: its manifest path as the document spells
// it, which stays in the manifest for the whole run, and its typed entry.
struct PendingFile {
  const std::string* path;
  ManifestEntry entry;
  // The check found nothing to digest: most likely no file is there yet.
  bool seen_missing;
};

// After the files of `listed` are all in place: the files that the last
// successful run's record lists and `listed` does not are removed, each
// named in a status, and `listed` becomes the record. The removals come
// first, so that a run cut short in between leaves the old record, and the
// next success removes what this one did not get to.
void settle_install_record(WindowPort& window, const Listing& listed) {
  const std::string record_path = install_record_path();
  // Without a record (the first run of this build, or one that cannot be
  // read) nothing is removed: nothing says what a run installed.
  const std::optional<InstallRecord> previous = read_install_record(record_path);
  // A run that found the same listing as the last one has nothing to remove,
  // and spares the disk the write and its flush.
  if (previous && lists_the_same(*previous, listed)) return;
  if (previous) {
    remove_unlisted_files(*previous, listed, updater_own_files(),
                          [&window](const std::string& path) { window.update_ui("Removed: " + path); });
  }
  write_install_record(record_path, listed);
}

// The bytes of the file being downloaded, as the bar between two steps
// shows them: measured against the size that its entry declares (a file
// without one moves the bar by whole steps only), and paced.
FileBytesSeen bytes_seen_by(WindowPort& window, StepProgressPacer& pacer, std::uint64_t declared_size) {
  if (declared_size == 0) return {};
  return [&window, &pacer, declared_size](std::uint64_t bytes) {
    if (const auto part = pacer.pass(step_part(bytes, declared_size), StepProgressPacer::Clock::now()))
      window.post_step_progress(*part);
  };
}

// The packs' temporary files that a run ended by force left in the
// installation folder; a game file of such a name stays.
void remove_left_packs(const Listing& listed) {
  remove_left_pack_files(config().BASE_PATH, [&listed](std::string_view name) {
    return std::any_of(listed.begin(), listed.end(),
                       [name](const ListedFile& file) { return same_letters(file.path, name); });
  });
}

RunOutcome refuse(WindowPort& window, const std::string& message) {
  window.update_ui("Security error: " + message);
  window.post_error_dialog("Update blocked", message);
  hand_back_after_failure(window);
  return RunOutcome::Security;
}

RunOutcome run_from_connection(HttpClient& http, WindowPort& window, const SelfUpdateStage& self_update_stage,
                               const std::string& client, const std::string& access_key,
                               const std::string& client_url) {
  // The release is judged before anything of it is used, the self-update's
  // build included.
  const std::string record_file = release_record_path();
  std::optional<PublishedRelease> release;
  if (config().CHECK_RELEASE_METADATA) {
    release = fetch_published_release(http, client_url, access_key, record_file);
  }

  if (self_update_stage(http, window, client_url) == SelfUpdateReport::Launched) {
    window.update_ui("Launcher update found - restarting...");
    window.post_close_after(restart_close_delay);
    return RunOutcome::Restart;
  }

  const ordered_json manifest = release ? fetch_manifest_of_release(http, client_url, *release)
                                        : _fetch_verified_manifest(http, client_url);
  if (!manifest.is_object()) {
    throw Failure("The manifest is not a JSON object but " + json_kind(manifest));
  }

  const auto member_count = static_cast<std::int64_t>(manifest.size());
  window.update_ui(std::nullopt, 0, member_count);

  // Every path is confined before anything is written, so one unsafe path
  // stops the run with the installation untouched.
  std::vector<PendingFile> to_download;
  Listing listed;
  listed.reserve(manifest.size());
  std::int64_t position = 0;
  for (const auto& [path, entry] : manifest.items()) {
    window.update_ui("Checking: " + path, position++);
    const std::string local_path = sanitize_manifest_rel_path(std::string_view(path));
    const std::optional<std::string> local_digest = get_md5(local_path);
    // An entry that cannot be used ends the run before anything is written.
    ManifestEntry typed = ManifestEntry::parse(path, entry);
    // The manifest holds the path and the digest for the whole run.
    listed.push_back({path, entry.find("hash")->get_ref<const std::string&>()});
    if (!local_digest || *local_digest != typed.hash)
      to_download.push_back({&path, std::move(typed), !local_digest.has_value()});
  }

  remove_left_packs(listed);

  if (!to_download.empty()) {
    const auto count = static_cast<std::int64_t>(to_download.size());
    window.update_ui(std::nullopt, 0, count);
    // Room for the pieces of this run's files, kept from one to the next and
    // given back when the run ends.
    DownloadBuffers buffers;
    StepProgressPacer pacer;
    const auto begin_file = [&](std::int64_t i) {
      window.update_ui("Downloading (" + std::to_string(i + 1) + "/" + std::to_string(count) +
                           "): " + *to_download[static_cast<std::size_t>(i)].path,
                       i);
      pacer.begin_step(StepProgressPacer::Clock::now());
    };

    // The packs go before the files, within the first file's step: the bar
    // moves with their bytes, and the first file's own bytes move it only
    // past where the packs left it.
    std::vector<PackWant> wants;
    wants.reserve(to_download.size());
    for (const PendingFile& file : to_download) wants.push_back({&file.entry, !file.seen_missing});
    const std::vector<PackRef> chosen =
        choose_packs(wants, release ? release->recorded : std::nullopt, config().MAX_DECOMPRESSED_SIZE);
    // Removed with their temporary files when the download phase ends,
    // whatever its outcome, and before any dropped file is removed.
    FetchedPacks packs(config().BASE_PATH);
    if (!chosen.empty()) {
      begin_file(0);
      std::uint64_t pack_bytes = 0;
      for (const PackRef& pack : chosen) pack_bytes += pack.size;
      packs.fetch_each(http, client_url, chosen, config().MAX_DECOMPRESSED_SIZE,
                       bytes_seen_by(window, pacer, pack_bytes));
    }

    for (std::int64_t i = 0; i < count; ++i) {
      const PendingFile& file = to_download[static_cast<std::size_t>(i)];
      if (i > 0 || chosen.empty()) begin_file(i);
      const std::string local_path = sanitize_manifest_rel_path(
          std::string_view(*file.path),
          file.seen_missing ? platform::TargetSeen::Missing : platform::TargetSeen::Unknown);
      create_parent_folders(local_path);
      _download_file(http, client_url, *file.path, file.entry, local_path, buffers,
                     bytes_seen_by(window, pacer, file.entry.size.whole_bytes().value_or(0)), &packs);
    }
  }

  settle_install_record(window, listed);
  if (release) record_installed_release(*release, record_file);

  window.update_ui("Client '" + client + "' is up to date! Ready to play.", window.progress_maximum());
  window.post_control_change(ControlChange::EnablePlay);
  window.post_control_change(ControlChange::EnableUpdate);
  window.post_control_change(ControlChange::EnableSelector);
  return RunOutcome::Success;
}

}  // namespace

void hand_back_after_failure(WindowPort& window) {
  window.post_control_change(ControlChange::EnableUpdate);
  window.post_control_change(ControlChange::EnableSelector);
}

RunOutcome end_in_failure(WindowPort& window, const std::string& description) {
  window.update_ui("Error: " + description);
  hand_back_after_failure(window);
  return RunOutcome::Failed;
}

RunOutcome update_process(HttpClient& http, WindowPort& window) {
  return update_process(http, window, [](HttpClient& h, WindowPort& w, const std::string& client_url) {
    return _check_self_update(h, w, client_url);
  });
}

RunOutcome update_process(HttpClient& http, WindowPort& window, const SelfUpdateStage& self_update_stage) {
  try {
    const std::string client = window.selected_client();
    // Only a development configuration can name a default client that its
    // own access-key table lacks. The run cannot start without a key, so it
    // ends as a failure before connecting, and the controls come back as
    // after any other failure.
    const std::optional<std::string> access_key = find_access_key(config().CLIENT_KEYS, client);
    if (!access_key)
      return end_in_failure(window, "No access key is configured for the client version '" + client + "'");
    const std::string client_url = client_folder_url(build_server_base_url(), *access_key);

    // One run at a time in an installation folder, whichever front-end
    // starts it: two would install two releases over each other. The lock
    // goes with the run, or with the process when it ends.
    const std::optional<platform::FolderLock> lock = platform::FolderLock::try_lock(folder_lock_path());
    if (!lock) return end_in_failure(window, another_run_message);

    window.update_ui("Connecting to server (" + client + ")...");
    return run_from_connection(http, window, self_update_stage, client, *access_key, client_url);
  } catch (const ManifestSecurityError& refusal) {
    return refuse(window, refusal.what());
  } catch (const std::exception& failure) {
    return end_in_failure(window, failure.what());
  } catch (...) {
    return end_in_failure(window, "An unexpected failure ended the update");
  }
}

}  // namespace updater
