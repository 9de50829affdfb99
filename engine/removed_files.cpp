#include "engine/removed_files.hpp"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "engine/digest.hpp"
#include "engine/release_record.hpp"
#include "platform/helper_script.hpp"
#include "platform/links.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "trust/confinement.hpp"

namespace updater {
namespace {

// Whether two resolved paths name the same place: exactly on POSIX, without
// regard to letter case on Windows, as the containment test compares them.
bool same_place(const std::string& a, const std::string& b) {
  return platform::lies_within(a, b) && platform::lies_within(b, a);
}

// The local path of a manifest path, confined; nothing when confinement
// refuses it or cannot judge it, which for a removal means "leave it".
std::optional<std::string> confined(std::string_view path) {
  try {
    return sanitize_manifest_rel_path(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> resolved(const std::string& local_path) {
  try {
    return platform::resolve_links(local_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::size_t component_count(const std::string& path) {
  std::size_t count = 1;
  for (char c : path) count += c == '/' ? 1 : 0;
  return count;
}

// A file of the old record that this run may remove, found so far.
struct Candidate {
  const RecordedFile* file;
  std::string local_path;
  std::string resolved_path;
};

// Removes the folders above `local_path` that the removal of the file left
// empty: at most as many as the manifest path has folders, so never
// BASE_PATH, and never a folder that holds anything.
void remove_emptied_folders(const std::string& local_path, std::size_t folders) {
  std::string folder = local_path;
  for (std::size_t i = 0; i < folders; ++i) {
    folder = platform::parent_path(folder);
    const std::filesystem::path native = platform::path_from_utf8(folder);
    std::error_code ec;
    // Only a folder: a link put in its place since is neither followed nor removed.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(native, ec))) return;
    if (!std::filesystem::is_empty(native, ec) || ec) return;
    if (!std::filesystem::remove(native, ec) || ec) return;
  }
}

}  // namespace

std::vector<std::string> updater_own_files() {
  std::vector<std::string> own = {config().SETTINGS_FILE, install_record_path(), folder_lock_path(),
                                  release_record_path()};
  const std::string executable = platform::current_executable_path();
  if (!executable.empty()) {
    own.push_back(executable);
    own.push_back(executable + ".new");
    own.push_back(platform::helper_script_path(executable));
  }
  return own;
}

void remove_unlisted_files(const InstallRecord& previous, const Listing& current,
                           const std::vector<std::string>& own_files,
                           const std::function<void(const std::string& path)>& removed) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(current.size());
  for (const ListedFile& file : current) listed.insert(file.path);

  const std::string base = config().BASE_PATH;
  std::vector<Candidate> candidates;
  for (const RecordedFile& file : previous.files) {
    if (listed.contains(file.path)) continue;
    const std::optional<std::string> local_path = confined(file.path);
    if (!local_path) continue;
    platform::ResolvedPair pair;
    try {
      pair = platform::resolve_links_pair(base, *local_path);
    } catch (const std::exception&) {
      continue;
    }
    // With no link on the way, the file resolves to the resolved base
    // followed by the manifest path's own components; any link or junction
    // below the base, the file's own name included, resolves elsewhere.
    const std::string unlinked = platform::normalize_path(platform::join_path(pair.base, file.path));
    if (!same_place(pair.target, unlinked)) continue;
    candidates.push_back({&file, *local_path, pair.target});
  }
  if (candidates.empty()) return;

  std::vector<std::string> own_resolved;
  for (const std::string& own : own_files) {
    if (std::optional<std::string> place = resolved(own)) own_resolved.push_back(std::move(*place));
  }

  // A listed file under another spelling of the same name holds, after this
  // run, the content that the listing asks for; only a listed file with the
  // candidate's digest could be taken for it, so only those are resolved.
  std::unordered_map<std::string_view, std::vector<const ListedFile*>> listed_by_digest;
  for (const Candidate& candidate : candidates) listed_by_digest[candidate.file->digest];
  for (const ListedFile& file : current) {
    if (auto it = listed_by_digest.find(file.digest); it != listed_by_digest.end())
      it->second.push_back(&file);
  }
  std::unordered_map<const ListedFile*, std::optional<std::string>> listed_resolved;
  const auto place_of_listed = [&](const ListedFile* file) -> const std::optional<std::string>& {
    auto [it, fresh] = listed_resolved.try_emplace(file);
    if (fresh) {
      if (const std::optional<std::string> local_path = confined(file->path))
        it->second = resolved(*local_path);
    }
    return it->second;
  };

  for (const Candidate& candidate : candidates) {
    bool keep = false;
    for (const std::string& own : own_resolved) keep = keep || same_place(own, candidate.resolved_path);
    for (const ListedFile* file : listed_by_digest[candidate.file->digest]) {
      if (keep) break;
      const std::optional<std::string>& place = place_of_listed(file);
      keep = place && same_place(*place, candidate.resolved_path);
    }
    if (keep) continue;
    // Only a regular file has a digest, and a file that the player changed
    // has another.
    if (get_md5(candidate.local_path) != candidate.file->digest) continue;

    std::error_code ec;
    std::filesystem::remove(platform::path_from_utf8(candidate.local_path), ec);
    if (ec) throw Failure("Cannot remove " + candidate.local_path + ": " + ec.message());
    removed(candidate.file->path);
    remove_emptied_folders(candidate.local_path, component_count(candidate.file->path) - 1);
  }
}

}  // namespace updater
