#include "tools/publish/release.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>

#include "engine/manifest_entry.hpp"
#include "engine/pack.hpp"
#include "engine/server.hpp"
#include "engine/sha256.hpp"
#include "engine/updater_manifest.hpp"
#include "platform/file_read.hpp"
#include "platform/links.hpp"
#include "platform/new_file.hpp"
#include "platform/regular_file.hpp"
#include "tools/publish/change_detection.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/gzip_copy.hpp"
#include "tools/publish/layout.hpp"
#include "tools/publish/patch_report.hpp"
#include "tools/publish/path_rules.hpp"
#include "tools/publish/release_packs.hpp"
#include "tools/publish/site_layout.hpp"
#include "tools/publish/site_links.hpp"
#include "tools/publish/staging.hpp"
#include "tools/publish/threads.hpp"
#include "tools/publish/updater_release.hpp"
#include "tools/publish/verify.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

// Removes from the shared store what no kept release's lists use. A
// release whose folder holds a store of its own (one taken over from a
// folder made by build) keeps it whole, and its lists are not looked for
// in the shared one. A store that cannot be pruned now is pruned by a
// later release: what it holds is only unused, never wrong.
void prune_chunk_store(const SiteLayout& places, const ChunkStore& store,
                       std::vector<std::string>& warnings) {
  try {
    std::set<std::string> lists;
    // Every pack that a kept release names stays, whichever release made it.
    std::set<std::string> packs;
    for (const unsigned n : kept_releases(places)) {
      const fs::path dir = places.release_dir(n);
      std::error_code ec;
      if (!fs::is_symlink(fs::symlink_status(dir / std::string(chunk_store_folder), ec))) continue;
      const auto text = platform::read_regular_file((dir / manifest_name).native());
      if (!text) throw Failure((dir / manifest_name).native() + ": cannot read");
      const nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(*text);
      if (!manifest.is_object()) continue;
      for (const auto& item : manifest.items()) {
        const nlohmann::ordered_json& entry = item.value();
        if (entry.is_object() && entry.contains("packs") && entry["packs"].is_array()) {
          for (const auto& pack : entry["packs"]) {
            if (pack.is_object() && pack.contains("sha256") && pack["sha256"].is_string() &&
                is_sha256_text(pack["sha256"].get_ref<const std::string&>()))
              packs.insert(pack_path(pack["sha256"].get<std::string>()));
          }
        }
        if (!entry.is_object() || !entry.contains("chunk_list") || !entry["chunk_list"].is_string()) continue;
        const std::string name = entry["chunk_list"].get<std::string>();
        if (store.holds_list(name)) lists.insert(name);
      }
    }
    std::set<std::string> used = store.objects_used(lists);
    used.insert(packs.begin(), packs.end());
    store.prune(used);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("the chunk store was not pruned: ") + e.what());
  }
}

// Removes the packs that a release which was not switched to wrote, and
// the folders it made for them when they are empty.
void remove_packs(const SiteLayout& places, const PackedRelease& packed) noexcept {
  std::error_code ec;
  for (const std::string& pack : packed.created) fs::remove(places.releases / pack, ec);
  for (const std::string& folder : packed.made_folders) {
    if (fs::is_empty(folder, ec)) fs::remove(folder, ec);
  }
}

bool names_packs(const std::vector<PublishedFile>& results) {
  return std::any_of(results.begin(), results.end(), [](const PublishedFile& f) { return !f.packs.empty(); });
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string utc_of_file(const std::string& path) {
  std::error_code ec;
  const std::optional<platform::FileStamp> stamp = platform::file_stamp(path, ec);
  if (!stamp) return utc_now();
  // The whole second that the write fell in, also before 1970.
  const std::int64_t ns = stamp->written_ns;
  const auto seconds = static_cast<std::time_t>(ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The updater manifest, its signature and the build of `from`, linked into
// the staged release. The build's name must not be a file of the new game
// manifest, whose copy it would take the place of.
std::vector<std::string> carry_over_updater(const ReleaseDocuments& from, const std::string& stage,
                                            const std::vector<GameFile>& files) {
  std::vector<std::string> linked;
  if (!from.updater_manifest_bytes) return linked;
  const std::string name = from.updater && from.updater->filename ? *from.updater->filename : "";
  if (name.empty() || manifest_path_problem(name)) {
    throw Failure(from.dir + "/" + updater_manifest_name +
                  ": names no build that the updater accepts; give a new one with --build and --version");
  }
  const std::string folded = case_folded(name);
  for (const auto& f : files) {
    if (case_folded(f.rel_path) == folded || case_folded(compressed_path(f.rel_path)) == folded) {
      throw Failure(shown_name(name) +
                    " is the live release's updater build and a file of the new game; give "
                    "the build another name with --build, --version and --filename");
    }
  }
  const std::string build = from.dir + "/" + name;
  if (!is_regular(build))
    throw Failure(build + ": the build that the live updater manifest announces is missing");
  std::error_code ec;
  fs::create_directories(fs::path(stage + "/" + name).parent_path(), ec);
  if (ec) throw Failure(name + ": cannot create its folder: " + ec.message());
  hard_link(build, stage + "/" + name);
  hard_link(from.dir + "/" + updater_manifest_name, stage + "/" + updater_manifest_name);
  linked.push_back(name);
  if (from.updater_signature_bytes) {
    hard_link(from.dir + "/" + updater_manifest_signature_name,
              stage + "/" + updater_manifest_signature_name);
  }
  return linked;
}

}  // namespace

SwitchResult release_client_folder(const ReleaseOptions& options, const SigningKey& key) {
  const SiteLayout places(options.site, options.access_key);
  if (options.keep < 1) throw Failure("at least one release, the live one, is kept");
  {
    std::error_code ec;
    const fs::path game = fs::canonical(options.game_dir, ec);
    const fs::path site = fs::canonical(options.site, ec);
    if (!game.empty() && !site.empty() &&
        (platform::lies_within(site.native(), game.native()) ||
         platform::lies_within(game.native(), site.native()))) {
      throw Failure(options.site + ": the site and the game folder must not lie inside each other");
    }
  }
  if (!options.new_client && live_state(places).kind == LiveState::Kind::None &&
      kept_releases(places).empty()) {
    throw Failure(options.access_key +
                  ": the site has neither a client folder nor releases of this access key; give --new-client "
                  "to start a new client");
  }
  // A refused tree leaves the site as it was.
  const std::vector<GameFile> files = scan_game_folder(options.game_dir, options.scan);
  if (options.after_scan) options.after_scan();
  std::error_code ec;
  // A dry run takes away again the folders that it made.
  std::vector<fs::path> made;
  for (const fs::path& folder : {places.releases.parent_path(), places.releases}) {
    if (!fs::exists(fs::symlink_status(folder, ec))) made.push_back(folder);
  }
  fs::create_directories(places.releases, ec);
  if (ec) throw Failure(places.releases.native() + ": cannot create: " + ec.message());
  const FolderLock lock(places.lock_file(), "The client folder " + options.access_key);
  // What a release or removal that was stopped half-way left.
  clear_leftovers(places);

  const LiveState live = live_state(places);
  const std::vector<unsigned> numbers = kept_releases(places);
  const unsigned highest = numbers.empty() ? 0 : numbers.back();
  // A folder made by `build` becomes a release of its own in the switch.
  const unsigned taken_over = live.kind == LiveState::Kind::BuiltFolder ? highest + 1 : 0;
  const unsigned number = std::max(highest, taken_over) + 1;
  std::optional<ReleaseDocuments> from;
  if (live.kind != LiveState::Kind::None) from = load_release_documents(live.dir);

  const auto live_digests = live.kind == LiveState::Kind::Release
                                ? read_digests(places.digests(live.number))
                                : std::unordered_map<std::string, std::string>();
  const std::string stage = places.stage_dir(number);
  const ChunkStore shared_store(places.releases.native());
  SwitchResult result;
  result.number = number;
  result.dry_run = options.dry_run;
  result.warnings = served_name_warnings(files);
  // Each file's SHA-256, kept with the release for the next one.
  std::vector<std::string> sha256(files.size());
  PackedRelease packed;
  if (live.kind == LiveState::Kind::Release) result.previous = live.number;
  if (taken_over != 0) result.previous = taken_over;
  try {
    fs::create_directory(stage, ec);
    if (ec) throw Failure(stage + ": cannot create: " + ec.message());
    make_folders(files, stage);
    // The releases share one store beside them, which each release's
    // folder names by a link; a store is never pruned through a link.
    const std::string store_link = stage + "/" + std::string(chunk_store_folder);
    try {
      if (!platform::create_symbolic_link("../" + std::string(chunk_store_folder), store_link))
        throw Failure(store_link +
                      ": cannot create: " + std::make_error_code(std::errc::file_exists).message());
    } catch (const std::system_error& e) {
      throw Failure(store_link + ": cannot create: " + e.code().message());
    }
    const std::set<std::string> names = names_in_tree(files);
    // The staged release is checked as a player's updater will read it. A
    // file published anew is checked as soon as it is staged, beside the
    // digests of the others; the check of the whole release then reads the
    // signed manifest and takes those files, and the linked ones, as they
    // were found under the same entries.
    VerifyOptions check;
    check.public_key_hex = key.public_key_hex();
    check.max_file_size = options.scan.max_file_size;
    const auto staged = open_client_source(stage);
    const LooksChanged looks = looks_changed(files, from);
    const std::vector<bool>& first = looks.files;
    const std::thread::id caller = std::this_thread::get_id();
    // A changed file is published as soon as its digest finds it, while
    // the other threads go on digesting; the largest come first, and a
    // large one has every thread for its compressed copy.
    Staging staging;
    staging.dir = stage;
    staging.live = from ? &*from : nullptr;
    staging.live_digests = &live_digests;
    staging.stage = staged.get();
    staging.check = check;
    staging.threads = thread_count(options.threads);
    staging.verify_all = options.verify_all;
    staging.compare_with_live = looks.compare;
    staging.chunks = &shared_store;
    staging.chunk_from = options.chunk_from;
    std::vector<StagedFile> staged_files(files.size());
    for_each_file(
        files, options.threads,
        [&](std::size_t i) {
          const bool background = !first[i] && std::this_thread::get_id() != caller;
          staged_files[i] = stage_file(staging, files[i], !names.contains(compressed_path(files[i].rel_path)),
                                       first[i], background);
        },
        first);
    // Each file and compressed copy whose bytes are vouched for, with the
    // file's index.
    std::unordered_map<std::string, std::size_t> vouched;
    std::vector<std::string> problems;
    std::vector<PublishedFile> results;
    results.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      StagedFile& file = staged_files[i];
      result.bytes += file.published.size;
      result.linked += file.links();
      for (auto& p : file.problems) problems.push_back(std::move(p));
      results.push_back(std::move(file.published));
      sha256[i] = std::move(file.sha256);
      if (file.how == StagedFile::How::Published && !file.checked) continue;
      vouched.emplace(files[i].rel_path, i);
      if (file.how == StagedFile::How::LinkedWithCopy || (file.checked && results[i].compressed))
        vouched.emplace(compressed_path(files[i].rel_path), i);
    }
    result.files = files.size();
    {
      // What this release added goes into packs; every entry names the
      // packs that hold its objects, of this release or of kept ones.
      std::vector<ReleaseDocuments> kept;
      for (const unsigned n : numbers) kept.push_back(load_release_documents(places.release_dir(n)));
      PackingInput packing;
      packing.store_client = places.releases.native();
      packing.stage = stage;
      packing.number = number;
      for (const ReleaseDocuments& release : kept) packing.kept.push_back(&release);
      if (taken_over != 0 && from) packing.kept.push_back(&*from);
      packing.live = from ? &*from : nullptr;
      packing.chunk_from = options.chunk_from;
      packing.limit = options.scan.max_file_size;
      packed = pack_release(packing, files, results, sha256);
      for (auto& warning : packed.warnings) result.warnings.push_back(std::move(warning));
    }
    const std::set<std::string> vouched_packs(packed.vouched.begin(), packed.vouched.end());
    std::string manifest_bytes;
    try {
      manifest_bytes = manifest_document(files, results, options.max_document_size);
    } catch (const Failure& e) {
      // The packs only save requests: a manifest that would be too long
      // with them is written without them, and the packs, which no entry
      // names then, go with the next pruning.
      if (!names_packs(results)) throw;
      for (PublishedFile& file : results) {
        file.packs.clear();
        file.sha256.reset();
      }
      manifest_bytes = manifest_document(files, results, options.max_document_size);
      result.warnings.push_back(std::string("its entries name no packs: with them, ") + e.what());
    }
    write_signed_manifest(stage, manifest_bytes, key);
    if (options.updater) {
      SelfUpdateOptions build;
      build.build_file = options.updater->build_file;
      build.version = options.updater->version;
      build.filename = options.updater->filename;
      build.client_dir = stage;
      build.max_file_size = options.scan.max_file_size;
      publish_updater_build(build, key);
    } else if (from) {
      carry_over_updater(*from, stage, files);
    }
    if (options.sign_stage) options.sign_stage(stage, number);

    AlreadyChecked found_before;
    if (!options.verify_all) {
      found_before = [&](const std::string& path, const ManifestEntry& entry) {
        // The kept releases' packs were checked when they were made.
        if (vouched_packs.contains(path)) return true;
        const auto it = vouched.find(path);
        return it != vouched.end() && manifest_entry(results[it->second]) == entry;
      };
    }
    VerifyReport verified = verify_client_folder(*staged, check, found_before);
    for (auto& p : verified.problems) problems.push_back(std::move(p));
    if (!problems.empty()) {
      std::string text = "release " + std::to_string(number) + " does not verify; nothing was switched:";
      for (const auto& p : problems) text += "\n  " + p;
      throw Failure(text);
    }

    if (options.dry_run) {
      result.report = patch_report(from, load_release_documents(stage), options.access_key,
                                   options.scan.max_file_size, result.previous.value_or(0));
      fs::remove_all(stage, ec);
      remove_packs(places, packed);
      for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove_all(*it, ec);
      return result;
    }
    const std::string release_dir = places.release_dir(number);
    platform::rename_replacing(stage, release_dir, ec);
    if (ec) throw Failure(release_dir + ": cannot move the staged release there: " + ec.message());
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    remove_packs(places, packed);
    if (options.dry_run) {
      for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove_all(*it, ignored);
    }
    throw;
  }

  try {
    const ReleaseDocuments to = load_release_documents(places.release_dir(number));
    result.report =
        patch_report(from, to, options.access_key, options.scan.max_file_size, result.previous.value_or(0));
    result.purge_list = write_purge_list(places.default_purge_list(), options.purge, result.report);
    write_release_record(places, number, ReleaseRecord{utc_now(), options.scan.max_file_size});
    write_file_atomically(places.digests(number), digest_lines(files, sha256));
    if (taken_over != 0) {
      const std::string date = utc_of_file(live.dir + "/" + manifest_name);
      const std::string old_place = exchange_folder_for_link(places.live_link, places.link_text_for(number));
      // The players are on the new release already; the folder they left
      // becomes release `taken_over`.
      std::error_code moved;
      platform::rename_replacing(old_place, places.release_dir(taken_over), moved);
      if (moved) {
        throw Failure("release " + std::to_string(number) +
                      " is live, but the folder it took over stays at " + old_place + ": cannot move it to " +
                      places.release_dir(taken_over) + ": " + moved.message());
      }
      write_release_record(places, taken_over, ReleaseRecord{date, std::nullopt});
    } else {
      replace_with_link(places.live_link, places.link_text_for(number));
    }
  } catch (...) {
    if (link_text(places.live_link) != places.link_text_for(number)) remove_release(places, number);
    throw;
  }
  guard_listings(places);
  result.removed = prune_releases(places, options.keep, number);
  prune_chunk_store(places, shared_store, result.warnings);
  return result;
}

SwitchResult roll_back(const RollbackOptions& options) {
  const std::string& access_key = options.access_key;
  const std::optional<unsigned>& to = options.to;
  const SiteLayout places(options.site, access_key);
  std::error_code ec;
  if (!fs::is_directory(places.releases, ec)) {
    throw Failure(places.releases.native() + ": no releases of " + access_key + " on this site");
  }
  const FolderLock lock(places.lock_file(), "The client folder " + access_key);
  const LiveState live = live_state(places);
  if (live.kind != LiveState::Kind::Release) {
    throw Failure(places.live_link + ": not a release link; there is nothing to roll back");
  }
  const std::vector<unsigned> numbers = kept_releases(places);
  unsigned target = 0;
  if (to) {
    if (!std::binary_search(numbers.begin(), numbers.end(), *to)) {
      throw Failure("release " + std::to_string(*to) + " is not kept on this site");
    }
    if (*to == live.number) throw Failure("release " + std::to_string(*to) + " is live already");
    target = *to;
  } else {
    for (const unsigned n : numbers) {
      if (n < live.number) target = n;
    }
    if (target == 0) throw Failure("no release before " + std::to_string(live.number) + " is kept");
  }
  const std::optional<ReleaseDocuments> from = load_release_documents(live.dir);
  const ReleaseDocuments into = load_release_documents(places.release_dir(target));
  SwitchResult result;
  result.number = target;
  result.previous = live.number;
  result.files = into.entries.size();
  for (const auto& [path, entry] : into.entries) result.bytes += entry.size.whole_bytes().value_or(0);
  const auto record = read_release_record(places, target);
  result.report = patch_report(
      from, into, access_key,
      record && record->max_file_size ? *record->max_file_size : default_max_file_size, live.number);
  result.dry_run = options.dry_run;
  if (options.dry_run) return result;
  if (options.before_switch) options.before_switch(places.release_dir(target));
  result.purge_list = write_purge_list(places.default_purge_list(), options.purge, result.report);
  replace_with_link(places.live_link, places.link_text_for(target));
  return result;
}

std::vector<ReleaseInfo> list_releases(const ReleasesOptions& options) {
  const SiteLayout places(options.site, options.access_key);
  const LiveState live = live_state(places);
  std::vector<ReleaseInfo> list;
  for (const unsigned n : kept_releases(places)) {
    ReleaseInfo info;
    info.number = n;
    info.live = live.kind == LiveState::Kind::Release && live.number == n;
    info.date = utc_of_file(places.release_dir(n) + "/" + manifest_name);
    if (const auto record = read_release_record(places, n); record && !record->date.empty()) {
      info.date = record->date;
    }
    const ReleaseDocuments release = load_release_documents(places.release_dir(n));
    info.files = release.entries.size();
    for (const auto& [path, entry] : release.entries) info.bytes += entry.size.whole_bytes().value_or(0);
    if (release.updater) {
      if (auto version = release.updater->version.to_json()) info.updater_version = version->dump();
    }
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace updater::publish
