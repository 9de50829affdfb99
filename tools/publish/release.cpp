#include "tools/publish/release.hpp"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>

#include "engine/manifest_entry.hpp"
#include "engine/md5.hpp"
#include "engine/server.hpp"
#include "engine/updater_manifest.hpp"
#include "platform/file_read.hpp"
#include "platform/hex.hpp"
#include "platform/links.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/gzip_copy.hpp"
#include "tools/publish/path_rules.hpp"
#include "tools/publish/site_links.hpp"
#include "tools/publish/updater_release.hpp"
#include "tools/publish/verify.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

constexpr std::uint64_t default_max_file_size = 536870912;

void check_access_key(const std::string& key) {
  const bool hex = key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) throw Failure(shown_name(key) + ": an access key is 64 lowercase hexadecimal digits");
}

// The places of one client folder's releases on the site.
struct Places {
  Places(const std::string& site_dir, const std::string& key) : site(site_dir), access_key(key) {
    check_access_key(key);
    std::error_code ec;
    if (!fs::is_directory(site, ec)) throw Failure(site_dir + ": the site is not a folder");
    live_link = (site / key).native();
    releases = site / ".releases" / key;
  }
  std::string release_dir(unsigned n) const { return (releases / std::to_string(n)).native(); }
  std::string record(unsigned n) const { return (releases / (std::to_string(n) + ".json")).native(); }
  // Each file's SHA-256 ("HEX PATH" lines), which the next release compares.
  std::string digests(unsigned n) const { return (releases / (std::to_string(n) + ".sha256")).native(); }
  std::string link_text_for(unsigned n) const { return ".releases/" + access_key + "/" + std::to_string(n); }
  std::string default_purge_list() const { return (releases / "changed-urls.txt").native(); }

  fs::path site;
  std::string access_key;
  std::string live_link;
  fs::path releases;
};

std::optional<unsigned> release_number(const std::string& name) {
  if (name.empty() || name.size() > 9 || name.front() == '0') return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return static_cast<unsigned>(std::stoul(name));
}

std::vector<unsigned> kept_numbers(const Places& places) {
  std::vector<unsigned> numbers;
  std::error_code ec;
  for (fs::directory_iterator it(places.releases, ec), end; !ec && it != end; it.increment(ec)) {
    const auto n = release_number(it->path().filename().native());
    std::error_code st_ec;
    if (n && fs::is_directory(fs::symlink_status(it->path(), st_ec))) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

struct Live {
  enum class Kind { None, Release, BuiltFolder } kind = Kind::None;
  unsigned number = 0;  // Kind::Release
  std::string dir;
};

Live live_state(const Places& places) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(places.live_link, ec);
  Live live;
  if (!fs::exists(st)) return live;
  if (fs::is_directory(st)) {
    live.kind = Live::Kind::BuiltFolder;
    live.dir = places.live_link;
    return live;
  }
  if (!fs::is_symlink(st)) throw Failure(places.live_link + ": neither a release link nor a client folder");
  const std::string text = link_text(places.live_link);
  const std::string prefix = ".releases/" + places.access_key + "/";
  const auto n = text.starts_with(prefix) ? release_number(text.substr(prefix.size())) : std::nullopt;
  if (!n || !fs::is_directory(fs::symlink_status(places.release_dir(*n), ec))) {
    throw Failure(places.live_link + ": a link to " + shown_name(text) +
                  ", which is not one of its releases");
  }
  live.kind = Live::Kind::Release;
  live.number = *n;
  live.dir = places.release_dir(*n);
  return live;
}

std::optional<std::string> read_if_any(const std::string& path, std::size_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto bytes = platform::read_regular_file(path, limit);
  if (!bytes) throw Failure(path + ": cannot read");
  return bytes;
}

// One release as its documents describe it.
struct Loaded {
  std::string dir;
  std::vector<std::pair<std::string, ManifestEntry>> entries;
  std::unordered_map<std::string_view, std::size_t> index;
  std::string manifest_bytes;
  std::string signature_bytes;
  std::optional<std::string> updater_manifest_bytes;
  std::optional<std::string> updater_signature_bytes;
  std::optional<UpdaterManifest> updater;

  const ManifestEntry* find(const std::string& path) const {
    auto it = index.find(path);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
};

Loaded load_release(const std::string& dir) {
  Loaded r;
  r.dir = dir;
  const auto bytes = read_if_any(dir + "/manifest.json", max_document_size);
  if (!bytes) throw Failure(dir + "/manifest.json: missing; the release cannot be read");
  r.manifest_bytes = *bytes;
  r.signature_bytes = read_if_any(dir + "/manifest.json.sig", max_signature_file_size).value_or("");
  ordered_json manifest;
  try {
    manifest = parse_document(r.manifest_bytes);
  } catch (const std::exception& e) {
    throw Failure(dir + "/manifest.json: " + e.what());
  }
  if (!manifest.is_object()) throw Failure(dir + "/manifest.json: not a JSON object");
  r.entries.reserve(manifest.size());
  for (auto& [path, value] : manifest.items()) {
    ManifestEntry entry;
    try {
      entry = ManifestEntry::parse(path, value);
    } catch (const UnusableEntry&) {
      // Nothing links to it, and a player meets it as changed.
    }
    r.entries.emplace_back(path, std::move(entry));
  }
  r.index.reserve(r.entries.size());
  for (std::size_t i = 0; i < r.entries.size(); ++i) r.index.emplace(r.entries[i].first, i);
  r.updater_manifest_bytes = read_if_any(dir + "/updater_manifest.json", max_document_size);
  r.updater_signature_bytes = read_if_any(dir + "/updater_manifest.json.sig", max_signature_file_size);
  if (r.updater_manifest_bytes) {
    try {
      const ordered_json doc = parse_document(*r.updater_manifest_bytes);
      if (doc.is_object())
        r.updater = UpdaterManifest::parse("updater_manifest.json", doc, *r.updater_manifest_bytes);
    } catch (const std::exception&) {
    }
  }
  return r;
}

bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

std::uint64_t size_of(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string md5_of_file(const GameFile& file) {
  std::FILE* in = std::fopen(file.source.c_str(), "rb");
  if (!in) throw Failure(file.rel_path + ": cannot open: " + std::strerror(errno));
  Md5 md5;
  std::vector<char> buf(1 << 20);
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) md5.update(std::string_view(buf.data(), n));
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) throw Failure(file.rel_path + ": cannot read");
  return md5.finish_hex();
}

// Lowers the calling thread's scheduling priority, once: the digests of
// the files that look unchanged then take what the publishing of the
// changed ones leaves of the processors, and all of it when nothing else
// runs. Every task after the first such file is one of them too, so the
// thread never needs its priority back.
void yield_to_publishing() {
  static thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(now + 5, 19));
}

// A task on a thread of its own, joined when this goes. A task that cannot
// start, or fails, leaves nothing: the work is then done again in order.
class ReadAhead {
 public:
  ReadAhead() = default;
  ~ReadAhead() {
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  void start(std::function<void()> task) {
    try {
      thread_ = std::thread([task = std::move(task)] {
        try {
          task();
        } catch (const std::exception&) {
        }
      });
    } catch (const std::system_error&) {
    }
  }

 private:
  std::thread thread_;
};

// SHA-256, which finds what changed: the content alone decides, and
// SHA-256 is read faster than MD5 on most machines.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      throw Failure("cannot start SHA-256");
    }
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) platform::append_hex(hex, digest[i], 2);
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class InputFile {
 public:
  explicit InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// The SHA-256 of a game file, read in pieces.
std::string sha256_of_file(const GameFile& file) {
  const InputFile in(file.source);
  if (in.get() == nullptr) throw Failure(file.rel_path + ": cannot open: " + std::strerror(errno));
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) {
    sha.update(std::string_view(buf.data(), n));
  }
  if (std::ferror(in.get()) != 0) throw Failure(file.rel_path + ": cannot read");
  return sha.finish_hex();
}

// Reads a game file beside the live release's copy of it, digesting the
// game file as it goes, and stops at the first piece in which they differ:
// nothing then, for a file that has changed. The copy that cannot be read
// differs too.
std::optional<std::string> sha256_unless_changed(const GameFile& file, const std::string& live_copy) {
  const InputFile in(file.source);
  if (in.get() == nullptr) throw Failure(file.rel_path + ": cannot open: " + std::strerror(errno));
  const InputFile live(live_copy);
  if (live.get() == nullptr) return std::nullopt;
  Sha256 sha;
  constexpr std::size_t piece = std::size_t{1} << 20;
  std::vector<char> buf(2 * piece);
  while (true) {
    const std::size_t n = std::fread(buf.data(), 1, piece, in.get());
    const std::size_t m = std::fread(buf.data() + piece, 1, piece, live.get());
    if (n != m || std::memcmp(buf.data(), buf.data() + piece, n) != 0) {
      if (std::ferror(in.get()) != 0) throw Failure(file.rel_path + ": cannot read");
      return std::nullopt;
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), n));
  }
  if (std::ferror(in.get()) != 0) throw Failure(file.rel_path + ": cannot read");
  if (std::ferror(live.get()) != 0) return std::nullopt;
  return sha.finish_hex();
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return utc_now();
  std::tm tm{};
  gmtime_r(&st.st_mtime, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

void write_record(const Places& places, unsigned n, const std::string& date) {
  ordered_json record = ordered_json::object();
  record["date"] = date;
  write_file_atomically(places.record(n), record.dump() + "\n");
}

// What the updater of a player downloads for `entry`: the compressed copy
// where it uses one, the file otherwise.
std::uint64_t download_cost(const std::string& dir, const std::string& path, const ManifestEntry& entry,
                            std::uint64_t max_file_size) {
  const std::string gz = dir + "/" + path + ".gz";
  if (entry.compressed && entry.compressed_hash_is_digest() &&
      entry.size.admitted_by(static_cast<std::int64_t>(max_file_size)) && is_regular(gz)) {
    return size_of(gz);
  }
  return entry.size.whole_bytes().value_or(size_of(dir + "/" + path));
}

PatchReport compare(const std::optional<Loaded>& from, const Loaded& to, const std::string& key,
                    std::uint64_t max_file_size) {
  PatchReport report;
  const std::string base = "/" + key + "/";
  std::vector<std::string> urls;
  auto file_url = [&](const std::string& path) { urls.push_back(base + encode_url_path(path)); };
  for (const auto& [path, entry] : to.entries) {
    const ManifestEntry* old = from ? from->find(path) : nullptr;
    if (!old || old->hash != entry.hash || !entry.hash_is_digest()) {
      (old ? report.changed : report.added).push_back(path);
      report.download_bytes += download_cost(to.dir, path, entry, max_file_size);
      file_url(path);
      if (entry.compressed || (old && old->compressed)) file_url(path + ".gz");
    } else if (old->compressed != entry.compressed || old->compressed_hash != entry.compressed_hash) {
      file_url(path + ".gz");
    }
  }
  if (from) {
    for (const auto& [path, entry] : from->entries) {
      if (to.find(path)) continue;
      report.removed.push_back(path);
      file_url(path);
      if (entry.compressed) file_url(path + ".gz");
    }
  }
  auto document = [&](const std::string& name, const std::optional<std::string>& before,
                      const std::optional<std::string>& after) {
    if (before != after) urls.push_back(base + name);
  };
  document("manifest.json", from ? std::optional(from->manifest_bytes) : std::nullopt, to.manifest_bytes);
  document("manifest.json.sig", from ? std::optional(from->signature_bytes) : std::nullopt,
           to.signature_bytes);
  document("updater_manifest.json", from ? from->updater_manifest_bytes : std::nullopt,
           to.updater_manifest_bytes);
  document("updater_manifest.json.sig", from ? from->updater_signature_bytes : std::nullopt,
           to.updater_signature_bytes);
  const auto build_name = [](const std::optional<UpdaterManifest>& m) -> std::optional<std::string> {
    return m ? m->filename : std::nullopt;
  };
  const std::optional<UpdaterManifest> before = from ? from->updater : std::nullopt;
  const bool build_changed =
      build_name(before) != build_name(to.updater) ||
      (before ? before->hash : std::nullopt) != (to.updater ? to.updater->hash : std::nullopt);
  if (build_changed) {
    if (auto name = build_name(before)) file_url(*name);
    if (auto name = build_name(to.updater)) {
      file_url(*name);
      report.updater_build_bytes = size_of(to.dir + "/" + *name);
    }
  }
  report.document_bytes = to.manifest_bytes.size() + to.signature_bytes.size() +
                          to.updater_manifest_bytes.value_or("").size() +
                          to.updater_signature_bytes.value_or("").size();
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  report.changed_urls = std::move(urls);
  return report;
}

std::string write_purge_list(const Places& places, const PurgeOptions& purge, const PatchReport& report) {
  const std::string file = purge.file.empty() ? places.default_purge_list() : purge.file;
  std::string base = purge.base_url;
  while (base.ends_with('/')) base.pop_back();
  std::string text;
  for (const auto& url : report.changed_urls) text += base + url + "\n";
  write_file_atomically(file, text);
  return file;
}

void remove_release(const Places& places, unsigned n) {
  std::error_code ec;
  fs::remove_all(places.release_dir(n), ec);
  fs::remove(places.record(n), ec);
  fs::remove(places.digests(n), ec);
}

std::unordered_map<std::string, std::string> read_digests(const Places& places, unsigned n) {
  std::unordered_map<std::string, std::string> digests;
  const auto text = read_if_any(places.digests(n), platform::unbounded_read);
  if (!text) return digests;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + at, end - at);
    if (line.size() > 65 && line[64] == ' ') digests.emplace(line.substr(65), line.substr(0, 64));
    at = end + 1;
  }
  return digests;
}

// Keeps the live release and the highest others up to `keep` in all.
std::vector<unsigned> prune(const Places& places, std::size_t keep, unsigned live) {
  const std::vector<unsigned> numbers = kept_numbers(places);
  std::set<unsigned> kept{live};
  for (auto it = numbers.rbegin(); it != numbers.rend() && kept.size() < keep; ++it) kept.insert(*it);
  std::vector<unsigned> removed;
  for (const unsigned n : numbers) {
    if (kept.contains(n)) continue;
    remove_release(places, n);
    removed.push_back(n);
  }
  return removed;
}

// The updater manifest, its signature and the build of `from`, linked into
// the staged release. The build's name must not be a file of the new game
// manifest, whose copy it would take the place of.
std::vector<std::string> carry_over_updater(const Loaded& from, const std::string& stage,
                                            const std::vector<GameFile>& files) {
  std::vector<std::string> linked;
  if (!from.updater_manifest_bytes) return linked;
  const std::string name = from.updater && from.updater->filename ? *from.updater->filename : "";
  if (name.empty() || manifest_path_problem(name)) {
    throw Failure(from.dir +
                  "/updater_manifest.json: names no build that the updater accepts; give a new one "
                  "with --build and --version");
  }
  const std::string folded = case_folded(name);
  for (const auto& f : files) {
    if (case_folded(f.rel_path) == folded || case_folded(f.rel_path + ".gz") == folded) {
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
  hard_link(from.dir + "/updater_manifest.json", stage + "/updater_manifest.json");
  linked.push_back(name);
  if (from.updater_signature_bytes) {
    hard_link(from.dir + "/updater_manifest.json.sig", stage + "/updater_manifest.json.sig");
  }
  return linked;
}

// The files that look changed since the live release was made: new ones,
// ones of another size, and ones written since. They are digested first,
// so that the publishing of those that did change goes on beside the
// digests of the others; only the order of the work depends on this, the
// content alone decides what changed.
struct LooksChanged {
  std::vector<bool> files;
  // Whether those of the same size are read beside their live copies, to
  // find a change before the file is read to its end. A tree of which much
  // looks changed (one copied anew, every time stamp new) is not: it would
  // read most of the live release as well.
  bool compare = false;
};

LooksChanged looks_changed(const std::vector<GameFile>& files, const std::optional<Loaded>& from) {
  LooksChanged looks{std::vector<bool>(files.size(), true), false};
  if (!from) return looks;
  struct stat manifest {};
  if (::stat((from->dir + "/manifest.json").c_str(), &manifest) != 0) return looks;
  const std::int64_t made =
      static_cast<std::int64_t>(manifest.st_mtim.tv_sec) * 1000000000 + manifest.st_mtim.tv_nsec;
  std::uint64_t all = 0;
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    all += files[i].size;
    const ManifestEntry* old = from->find(files[i].rel_path);
    if (old && old->size.whole_bytes() == files[i].size) looks.files[i] = files[i].written_ns >= made;
    if (looks.files[i]) changed += files[i].size;
  }
  looks.compare = changed <= all / 8;
  return looks;
}

}  // namespace

SwitchResult release_client_folder(const SiteReleaseOptions& options, const SigningKey& key) {
  const Places places(options.site, options.access_key);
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
  // A refused tree leaves the site as it was.
  const std::vector<GameFile> files = scan_game_folder(options.game_dir, options.scan);
  std::error_code ec;
  fs::create_directories(places.releases, ec);
  if (ec) throw Failure(places.releases.native() + ": cannot create: " + ec.message());
  const FolderLock lock((places.releases / ".lock").native(), "The client folder " + options.access_key);
  // What a release that was stopped half-way left.
  for (fs::directory_iterator it(places.releases, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(".stage-")) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }

  const Live live = live_state(places);
  const std::vector<unsigned> numbers = kept_numbers(places);
  const unsigned highest = numbers.empty() ? 0 : numbers.back();
  // A folder made by `build` becomes a release of its own in the switch.
  const unsigned taken_over = live.kind == Live::Kind::BuiltFolder ? highest + 1 : 0;
  const unsigned number = std::max(highest, taken_over) + 1;
  std::optional<Loaded> from;
  if (live.kind != Live::Kind::None) from = load_release(live.dir);

  const auto live_digests = live.kind == Live::Kind::Release ? read_digests(places, live.number)
                                                             : std::unordered_map<std::string, std::string>();
  const std::string stage = (places.releases / (".stage-" + std::to_string(number))).native();
  SwitchResult result;
  result.number = number;
  std::vector<std::string> sha256(files.size());
  if (live.kind == Live::Kind::Release) result.previous = live.number;
  if (taken_over != 0) result.previous = taken_over;
  try {
    fs::create_directory(stage, ec);
    if (ec) throw Failure(stage + ": cannot create: " + ec.message());
    make_folders(files, stage);
    const std::set<std::string> names = names_in_tree(files);
    std::vector<PublishedFile> results(files.size());
    // 0: published anew, 1: the file linked, 2: the file and its copy linked.
    std::vector<char> linked(files.size(), 0);
    // The staged release is checked as a player's updater will read it. A
    // file published anew is checked as soon as it is staged, beside the
    // digests of the others; the check of the whole release then reads the
    // signed manifest and takes those files, and the linked ones, as they
    // were found under the same entries.
    VerifyOptions check;
    check.public_key_hex = key.public_key_hex();
    check.max_file_size = options.scan.max_file_size;
    const auto staged = open_client_source(stage);
    std::vector<std::vector<std::string>> staged_problems(files.size());
    std::vector<char> checked(files.size(), 0);
    // Files this large that look changed are compared with their live copy.
    constexpr std::uint64_t compared_from = std::uint64_t{1} << 20;
    const LooksChanged looks = looks_changed(files, from);
    const std::vector<bool>& first = looks.files;
    const std::thread::id caller = std::this_thread::get_id();
    // A changed file is published as soon as its digest finds it, while
    // the other threads go on digesting; the largest come first, and a
    // large one has every thread for its compressed copy.
    const unsigned threads =
        options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    for_each_file(
        files, options.threads,
        [&](std::size_t i) {
          const GameFile& file = files[i];
          const bool may_compress = !names.contains(file.rel_path + ".gz");
          const ManifestEntry* old = from ? from->find(file.rel_path) : nullptr;
          const bool same_size = old && old->hash_is_digest() && old->size.whole_bytes() == file.size;
          const std::string source = same_size ? from->dir + "/" + file.rel_path : std::string();
          // A file that looks changed is first read beside its live copy: one
          // that differs is published at once, and digested as it is.
          bool changed = false;
          if (first[i] && looks.compare && same_size && file.size >= compared_from && is_regular(source)) {
            auto digest = sha256_unless_changed(file, source);
            changed = !digest;
            if (digest) sha256[i] = std::move(*digest);
          } else {
            if (!first[i] && std::this_thread::get_id() != caller) yield_to_publishing();
            sha256[i] = sha256_of_file(file);
          }
          if (same_size && !changed) {
            const bool copy = old->compressed && may_compress && old->compressed_hash_is_digest() &&
                              is_regular(source + ".gz");
            // Every file is digested: only its content decides that it is unchanged.
            // Where the live release has no SHA-256 of its own (a folder made
            // by build), its MD5 decides.
            const auto known = live_digests.find(file.rel_path);
            if (is_regular(source) && (copy || !old->compressed || !may_compress) &&
                (known != live_digests.end() ? known->second == sha256[i] : md5_of_file(file) == old->hash)) {
              const std::string target = stage + "/" + file.rel_path;
              hard_link(source, target);
              if (copy) hard_link(source + ".gz", target + ".gz");
              results[i] =
                  PublishedFile{old->hash, file.size, copy, copy ? *old->compressed_hash : std::string(), {}};
              linked[i] = copy ? 2 : 1;
              return;
            }
          }
          const bool large = file.size > 4 * BlockGzipWriter::block_size && threads > 1;
          // A large file's copy is read back and digested for its check as soon
          // as it is written, beside the making of its compressed copy; the
          // compressed copy is checked as soon as it is written, beside the end
          // of that.
          std::optional<StagedFileDigest> staged_digest;
          std::string staged_sha256;
          bool copy_sound = false;
          {
            ReadAhead reader;
            ReadAhead sha_reader;
            std::function<void()> read_back;
            if (large && !options.verify_all) {
              read_back = [&] {
                const std::string path = stage + "/" + file.rel_path;
                reader.start([&, path] { staged_digest = digest_staged_file(path, check.max_file_size); });
                sha_reader.start([&, path] {
                  staged_sha256 = sha256_of_file(GameFile{file.rel_path, path, file.size, 0});
                });
              };
            }
            results[i] = publish_game_file(file, stage, may_compress, large ? threads : 1, read_back);
            if (read_back) {
              copy_sound = staged_copy_verifies(stage, check, file.rel_path, manifest_entry(results[i]),
                                                results[i].copy_block_ends);
            }
          }
          if (!options.verify_all) {
            const ManifestEntry entry = manifest_entry(results[i]);
            // The checks that hold neither file whole show a sound file at
            // once; any other goes through the whole check, which says what is
            // wrong.
            const bool sound = copy_sound && staged_digest &&
                               staged_file_verifies(check, file.rel_path, entry, *staged_digest);
            if (!sound) staged_problems[i] = verify_game_file(*staged, check, file.rel_path, entry.to_json());
            checked[i] = 1;
            // The staged copy, which the check has shown to hold the game file's bytes.
            if (sha256[i].empty() && staged_problems[i].empty()) sha256[i] = staged_sha256;
          }
          if (sha256[i].empty()) sha256[i] = sha256_of_file(file);
        },
        first);
    // Each file and compressed copy whose bytes are vouched for, with the
    // file's index.
    std::unordered_map<std::string, std::size_t> vouched;
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < files.size(); ++i) {
      result.bytes += results[i].size;
      for (auto& p : staged_problems[i]) problems.push_back(std::move(p));
      if (linked[i] == 0 && !checked[i]) continue;
      vouched.emplace(files[i].rel_path, i);
      if (linked[i] == 2 || (checked[i] && results[i].compressed))
        vouched.emplace(files[i].rel_path + ".gz", i);
      if (linked[i] != 0) result.linked += linked[i];
    }
    result.files = files.size();
    write_signed_manifest(stage, manifest_document(files, results, options.max_document_size), key);
    if (options.updater) {
      ReleaseOptions build;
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

    const std::string release_dir = places.release_dir(number);
    if (::rename(stage.c_str(), release_dir.c_str()) != 0) {
      throw Failure(release_dir + ": cannot move the staged release there: " + std::strerror(errno));
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    throw;
  }

  try {
    const Loaded to = load_release(places.release_dir(number));
    result.report = compare(from, to, options.access_key, options.scan.max_file_size);
    result.purge_list = write_purge_list(places, options.purge, result.report);
    write_record(places, number, utc_now());
    std::string digest_lines;
    for (std::size_t i = 0; i < files.size(); ++i) digest_lines += sha256[i] + " " + files[i].rel_path + "\n";
    write_file_atomically(places.digests(number), digest_lines);
    if (taken_over != 0) {
      const std::string date = utc_of_file(live.dir + "/manifest.json");
      const std::string old_place = exchange_folder_for_link(places.live_link, places.link_text_for(number));
      // The players are on the new release already; the folder they left
      // becomes release `taken_over`.
      if (::rename(old_place.c_str(), places.release_dir(taken_over).c_str()) != 0) {
        throw Failure("release " + std::to_string(number) +
                      " is live, but the folder it took over stays at " + old_place + ": cannot move it to " +
                      places.release_dir(taken_over) + ": " + std::strerror(errno));
      }
      write_record(places, taken_over, date);
    } else {
      replace_with_link(places.live_link, places.link_text_for(number));
    }
  } catch (...) {
    if (link_text(places.live_link) != places.link_text_for(number)) remove_release(places, number);
    throw;
  }
  result.removed = prune(places, options.keep, number);
  return result;
}

SwitchResult roll_back(const std::string& site, const std::string& access_key, std::optional<unsigned> to,
                       const PurgeOptions& purge,
                       const std::function<void(const std::string& release_dir)>& before_switch) {
  const Places places(site, access_key);
  std::error_code ec;
  if (!fs::is_directory(places.releases, ec)) {
    throw Failure(places.releases.native() + ": no releases of " + access_key + " on this site");
  }
  const FolderLock lock((places.releases / ".lock").native(), "The client folder " + access_key);
  const Live live = live_state(places);
  if (live.kind != Live::Kind::Release) {
    throw Failure(places.live_link + ": not a release link; there is nothing to roll back");
  }
  const std::vector<unsigned> numbers = kept_numbers(places);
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
  const std::optional<Loaded> from = load_release(live.dir);
  const Loaded into = load_release(places.release_dir(target));
  SwitchResult result;
  result.number = target;
  result.previous = live.number;
  result.files = into.entries.size();
  for (const auto& [path, entry] : into.entries) result.bytes += entry.size.whole_bytes().value_or(0);
  result.report = compare(from, into, access_key, default_max_file_size);
  if (before_switch) before_switch(places.release_dir(target));
  result.purge_list = write_purge_list(places, purge, result.report);
  replace_with_link(places.live_link, places.link_text_for(target));
  return result;
}

std::vector<ReleaseInfo> list_releases(const std::string& site, const std::string& access_key) {
  const Places places(site, access_key);
  const Live live = live_state(places);
  std::vector<ReleaseInfo> list;
  for (const unsigned n : kept_numbers(places)) {
    ReleaseInfo info;
    info.number = n;
    info.live = live.kind == Live::Kind::Release && live.number == n;
    info.date = utc_of_file(places.release_dir(n) + "/manifest.json");
    if (const auto record = read_if_any(places.record(n), 4096)) {
      try {
        const ordered_json value = parse_document(*record);
        if (value.is_object() && value.contains("date") && value["date"].is_string()) {
          info.date = value["date"].get<std::string>();
        }
      } catch (const std::exception&) {
      }
    }
    const Loaded release = load_release(places.release_dir(n));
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
