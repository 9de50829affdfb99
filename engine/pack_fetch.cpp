#include "engine/pack_fetch.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "engine/atomic_write.hpp"
#include "engine/atomic_write_detail.hpp"
#include "engine/byte_buffer.hpp"
#include "engine/gzip.hpp"
#include "engine/md5.hpp"
#include "engine/sha256.hpp"
#include "platform/new_file.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"

namespace updater {
namespace {

constexpr std::string_view pack_temporary_prefix = ".tmp_upd_pack_";
// The part of a temporary name after its fixed ".tmp_upd_".
constexpr std::size_t temporary_name_fixed = 9;
constexpr std::size_t temporary_name_random = 8;

// Pieces in which a pack is written and read.
constexpr std::size_t pack_piece = std::size_t{1} << 20;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// The pack's body on its way to the temporary file: no more than its
// declared size is written, one byte more tells that it is too long, and
// its SHA-256 is computed as it arrives.
class PackBody : public BodySink {
 public:
  PackBody(platform::NewFile& file, std::uint64_t size, const std::function<void(std::uint64_t)>& seen)
      : file_(file), size_(size), seen_(seen) {}

  bool write(std::string_view piece) override {
    if (piece.size() > size_ - received_) {
      too_long_ = true;
      return false;
    }
    received_ += piece.size();
    sha_.update(piece);
    staged_.append(piece);
    if (staged_.size() >= pack_piece) flush();
    if (seen_) seen_(received_);
    return true;
  }

  void flush() {
    file_.write_all(staged_);
    staged_.clear();
  }

  bool too_long() const noexcept { return too_long_; }
  std::uint64_t received() const noexcept { return received_; }
  std::string digest() { return sha_.finish_hex(); }

 private:
  platform::NewFile& file_;
  std::uint64_t size_;
  const std::function<void(std::uint64_t)>& seen_;
  std::uint64_t received_ = 0;
  bool too_long_ = false;
  Sha256 sha_;
  std::string staged_;
};

// A fault of the pack itself, not of the one its objects go to.
class PackFault : public std::exception {
 public:
  const char* what() const noexcept override { return "pack fault"; }
};

}  // namespace

std::vector<PackRef> choose_packs(const std::vector<PackWant>& files, std::optional<std::uint64_t> recorded,
                                  std::int64_t limit) {
  struct Tally {
    PackRef pack;
    bool consistent = true;
    std::uint64_t saves = 0;  // what the objects it holds cost without it
  };
  std::vector<Tally> tallies;
  for (const PackWant& file : files) {
    const ManifestEntry& entry = *file.entry;
    const bool counts = entry.sha256.has_value() || (entry.chunk_list.has_value() && file.local_copy);
    for (const PackRef& pack : entry.packs) {
      auto tally = std::find_if(tallies.begin(), tallies.end(),
                                [&](const Tally& t) { return t.pack.sha256 == pack.sha256; });
      if (tally == tallies.end()) {
        tallies.push_back({pack});
        tally = tallies.end() - 1;
      } else if (tally->pack.size != pack.size || tally->pack.release != pack.release) {
        tally->consistent = false;
      }
      if (!counts) continue;
      // Without the pack the file's objects come one by one, or, when that
      // costs more, the whole file comes in one request.
      std::uint64_t without = saturating_add(saturating_mul(pack.objects, request_cost_bytes), pack.bytes);
      if (const std::optional<std::uint64_t> whole = entry.size.whole_bytes())
        without = std::min(without, saturating_add(request_cost_bytes, *whole));
      tally->saves = saturating_add(tally->saves, without);
    }
  }
  std::vector<PackRef> chosen;
  for (const Tally& tally : tallies) {
    const PackRef& pack = tally.pack;
    if (!tally.consistent || limit < 0 || pack.size > static_cast<std::uint64_t>(limit)) continue;
    if (recorded && pack.release <= *recorded) continue;
    if (saturating_add(request_cost_bytes, pack.size) < tally.saves) chosen.push_back(pack);
  }
  return chosen;
}

std::uint64_t newest_pack_release(const ManifestEntry& entry) noexcept {
  std::uint64_t newest = 0;
  for (const PackRef& pack : entry.packs) newest = std::max(newest, pack.release);
  return newest;
}

std::optional<std::uint64_t> release_held(std::optional<std::uint64_t> recorded,
                                          std::uint64_t newest_up_to_date) noexcept {
  if (recorded) return recorded;
  if (newest_up_to_date > 0) return newest_up_to_date;
  return std::nullopt;
}

bool is_pack_temporary_name(std::string_view name) noexcept {
  if (name.size() != pack_temporary_prefix.size() + temporary_name_random ||
      !name.starts_with(pack_temporary_prefix))
    return false;
  for (const char c : name.substr(pack_temporary_prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool same_letters(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

void remove_left_pack_files(const std::string& folder,
                            const std::function<bool(std::string_view name)>& listed) {
  std::error_code ec;
  std::filesystem::directory_iterator it(platform::path_from_utf8(folder), ec);
  if (ec) return;
  std::vector<std::filesystem::path> left;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::string name;
    try {
      name = platform::utf8_from_path(it->path().filename());
    } catch (const std::exception&) {
      // A name that is no text of ours is no file of ours.
      continue;
    }
    if (!is_pack_temporary_name(name)) continue;
    if (listed(name)) continue;
    // The entry itself, never what a link names.
    if (it->symlink_status(ec).type() != std::filesystem::file_type::regular) continue;
    left.push_back(it->path());
  }
  for (const std::filesystem::path& path : left) std::filesystem::remove(path, ec);
}

struct FetchedPacks::Held {
  PackRef pack;
  std::string path;
  PackIndex index;
  std::optional<platform::RegularFile> file;
};

FetchedPacks::FetchedPacks(std::string folder) : folder_(std::move(folder)) {}

FetchedPacks::~FetchedPacks() {
  for (const std::unique_ptr<Held>& held : held_) drop(*held);
}

void FetchedPacks::drop(Held& held) noexcept {
  if (held.path.empty()) return;
  // Closed first: Windows removes no file that is open without sharing
  // its deletion.
  held.file.reset();
  platform::remove_file_quietly(held.path);
  held.path.clear();
}

std::size_t FetchedPacks::size() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(held_.begin(), held_.end(), [](const auto& held) { return !held->path.empty(); }));
}

void FetchedPacks::fetch(HttpClient& http, const std::string& client_url, const PackRef& pack,
                         std::int64_t limit, const std::function<void(std::uint64_t)>& seen) {
  const std::string rel = pack_path(pack.sha256);
  if (!is_sha256_text(pack.sha256)) throw PackError("pack: the entry's pack has no SHA-256 name");
  if (limit < 0 || pack.size > static_cast<std::uint64_t>(limit))
    throw PackError("pack: " + rel + ": larger than MAX_DECOMPRESSED_SIZE");

  auto held = std::make_unique<Held>();
  held->pack = pack;
  std::optional<platform::NewFile> file;
  for (int attempt = 0; attempt < detail::temporary_name_attempts && !file; ++attempt) {
    const std::string name = detail::temporary_name(platform::random_bytes);
    held->path =
        platform::join_path(folder_, std::string(pack_temporary_prefix) + name.substr(temporary_name_fixed));
    file = platform::create_exclusive(held->path);
  }
  if (!file) {
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "no fresh temporary name in " + folder_);
  }
  // From here on the temporary file goes with `held`, whatever happens.
  Held& kept = *held_.emplace_back(std::move(held));
  try {
    PackBody body(*file, pack.size, seen);
    http.get(client_url + rel, http.timeouts().plain, body, Caching::Allowed);
    if (body.too_long())
      throw PackError("pack: " + rel + ": larger than its declared " + std::to_string(pack.size) + " bytes");
    if (body.received() != pack.size) {
      throw PackError("pack: " + rel + ": " + std::to_string(body.received()) + " bytes, not the declared " +
                      std::to_string(pack.size));
    }
    if (body.digest() != pack.sha256) throw PackError("pack: " + rel + ": pack hash mismatch");
    body.flush();
    file->close();
    file.reset();

    kept.file = platform::RegularFile::open_regular(kept.path);
    if (!kept.file) throw PackError("pack: " + rel + ": cannot read its temporary file");
    // The index is its first line; it takes at most the whole pack.
    std::string line;
    std::string piece(std::min<std::uint64_t>(pack_piece, std::max<std::uint64_t>(pack.size, 1)), '\0');
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      const std::optional<std::size_t> got = kept.file->read_at(line.size(), piece.data(), piece.size());
      if (!got) throw PackError("pack: " + rel + ": cannot read its temporary file");
      if (*got == 0) throw PackError("pack: " + rel + ": the index has no line end");
      const std::size_t searched = line.size();
      line.append(piece.data(), *got);
      end = line.find('\n', searched);
    }
    line.resize(end);
    kept.index = read_pack_index(line, pack.size);
  } catch (...) {
    file.reset();
    drop(kept);
    throw;
  }
}

void FetchedPacks::fetch_each(HttpClient& http, const std::string& client_url,
                              const std::vector<PackRef>& packs, std::int64_t limit,
                              const std::function<void(std::uint64_t)>& seen) {
  std::uint64_t before = 0;
  for (const PackRef& pack : packs) {
    try {
      fetch(http, client_url, pack, limit, [&](std::uint64_t bytes) {
        if (seen) seen(before + bytes);
      });
    } catch (const std::exception&) {
      // Missing, damaged, too large: its objects are fetched one by one.
    }
    before = saturating_add(before, pack.size);
    if (seen) seen(before);
  }
}

bool FetchedPacks::stream(std::string_view sha256, std::uint64_t most, const ObjectPieces& out) {
  for (const std::unique_ptr<Held>& held : held_) {
    if (held->path.empty()) continue;
    const std::optional<std::size_t> found = held->index.find(sha256);
    if (!found) continue;
    const PackObject& object = held->index.objects()[*found];
    const std::uint64_t offset = held->index.offsets()[*found];
    try {
      if (object.length > most) throw PackFault();
      Sha256 sha;
      std::uint64_t produced = 0;
      const auto hand_on = [&](std::string_view piece) {
        produced += piece.size();
        // A gzip object that decodes past its length fails below; what
        // went before is the caller's to drop.
        if (produced > object.length) throw PackFault();
        sha.update(piece);
        out(piece);
      };
      ByteBuffer room;
      std::optional<GzipDecoder> decoder;
      if (object.storage == ChunkStorage::Gzip)
        decoder.emplace(static_cast<std::size_t>(object.length), room, hand_on);
      std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(
                            pack_piece, std::max<std::uint64_t>(object.stored_length, 1))),
                        '\0');
      for (std::uint64_t done = 0; done < object.stored_length;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), object.stored_length - done));
        const std::optional<std::size_t> got = held->file->read_at(offset + done, piece.data(), want);
        if (!got || *got == 0) throw PackFault();
        done += *got;
        const std::string_view read(piece.data(), *got);
        if (decoder) {
          if (!decoder->feed(read)) throw PackFault();
        } else {
          hand_on(read);
        }
      }
      if (decoder) {
        decoder->finish();
        if (decoder->past_limit()) throw PackFault();
      }
      if (produced != object.length || sha.finish_hex() != sha256) throw PackFault();
      return true;
    } catch (const PackFault&) {
      drop(*held);
      return false;
    } catch (const GzipError&) {
      drop(*held);
      return false;
    }
  }
  return false;
}

bool FetchedPacks::holds(std::string_view sha256) const {
  return std::any_of(held_.begin(), held_.end(),
                     [&](const auto& held) { return !held->path.empty() && held->index.find(sha256); });
}

bool FetchedPacks::take(std::string_view sha256, std::uint64_t most, std::string& object) {
  object.clear();
  if (stream(sha256, most, [&object](std::string_view piece) { object.append(piece); })) return true;
  object.clear();
  return false;
}

bool install_from_packs(FetchedPacks& packs, const ManifestEntry& entry, const std::string& local_path,
                        const std::function<void(std::uint64_t)>& seen) {
  if (!entry.sha256 || !packs.holds(*entry.sha256)) return false;
  const std::int64_t limit = config().MAX_DECOMPRESSED_SIZE;
  if (limit < 0) return false;
  // Dropped before its commit, the install removes its temporary file.
  AtomicInstall install(local_path);
  Md5 md5;
  std::uint64_t written = 0;
  const bool whole =
      packs.stream(*entry.sha256, static_cast<std::uint64_t>(limit), [&](std::string_view piece) {
        install.write(piece);
        md5.update(piece);
        written += piece.size();
        if (seen) seen(written);
      });
  if (!whole || md5.finish_hex() != entry.hash) return false;
  install.commit();
  return true;
}

}  // namespace updater
