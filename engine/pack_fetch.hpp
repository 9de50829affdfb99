// The packs of a run: which of the packs that the download list's entries
// name are worth one request each, their fetch into exclusive temporary
// files of the installation folder, and the objects taken from them. A
// pack only saves requests: every failure of one drops it, and what it
// would have given is then fetched one object at a time, or as whole files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chunked_download.hpp"
#include "engine/http.hpp"
#include "engine/manifest_entry.hpp"
#include "engine/pack.hpp"

namespace updater {

// What one request costs, counted in bytes: about 3 MiB, the time of a
// fresh connection (0.26 s) at the pace of a 92.7 Mbit/s link, as measured
// on a link with a 40 ms round trip.
inline constexpr std::uint64_t request_cost_bytes = std::uint64_t{3} << 20;

// A file of the download list as the choice of packs sees it.
struct PackWant {
  const ManifestEntry* entry;
  // Whether a local copy of the file exists: the chunked road, and with it
  // the file's list and chunks, applies only then.
  bool local_copy = false;
};

// The packs worth fetching for `files`, in the order in which their
// entries first name them. A pack is a candidate when it was made by a
// release above `recorded` (every pack when nothing is recorded), since the
// player has what older packs added, and when its size is within `limit`.
// A candidate is chosen when one request for its whole size costs less than
// the objects it would give fetched one by one: their count times
// request_cost_bytes, plus their stored bytes. A chunked file's objects
// count only when its local copy exists, a small file's (an entry with
// `sha256`) always. Entries that disagree on a pack's size or release leave
// it out.
std::vector<PackRef> choose_packs(const std::vector<PackWant>& files, std::optional<std::uint64_t> recorded,
                                  std::int64_t limit);

// A pack's temporary file: ".tmp_upd_pack_" and 8 characters of the
// temporary names' alphabet.
bool is_pack_temporary_name(std::string_view name) noexcept;

// Whether `a` and `b` are the same text but for the letter case of A to Z.
bool same_letters(std::string_view a, std::string_view b) noexcept;

// Removes the packs' temporary files that a run ended by force left in
// `folder`: regular files of that form directly in it, never a link, and
// none that `listed` says is a game file (it is asked only about names of
// that form). A file that cannot be removed is left for the next run.
void remove_left_pack_files(const std::string& folder,
                            const std::function<bool(std::string_view name)>& listed);

// Receives an object's bytes in order.
using ObjectPieces = std::function<void(std::string_view)>;

// The packs fetched for one run, each in an exclusive temporary file of
// `folder`; every one is removed when this is dropped, however the run
// ended, and at once when it fails.
class FetchedPacks : public StoreObjects {
 public:
  explicit FetchedPacks(std::string folder);
  ~FetchedPacks() override;
  FetchedPacks(const FetchedPacks&) = delete;
  FetchedPacks& operator=(const FetchedPacks&) = delete;

  // Fetches `pack` from the client folder at `client_url` into a fresh
  // temporary file: the body bounded by its declared size and `limit`, its
  // SHA-256 computed as it arrives and compared with its name, then its
  // index read. `seen` is told how many of its bytes have arrived. Throws
  // PackError, the HTTP client's failures or the file system's, having
  // removed the temporary file.
  void fetch(HttpClient& http, const std::string& client_url, const PackRef& pack, std::int64_t limit,
             const std::function<void(std::uint64_t)>& seen = {});

  // Fetches each of `packs` in turn; one that fails is dropped and the next
  // is fetched. `seen` is told the bytes of all of them that have arrived.
  void fetch_each(HttpClient& http, const std::string& client_url, const std::vector<PackRef>& packs,
                  std::int64_t limit, const std::function<void(std::uint64_t)>& seen = {});

  // How many packs are held.
  std::size_t size() const noexcept;

  // Hands the object named `sha256` to `out`, in order, decoded and checked
  // against its name, when a held pack has it and it is at most `most`
  // bytes. False when none has it, or when the pack that has it fails (a
  // length beyond `most`, bytes that do not decode or do not match): that
  // pack is dropped, and what `out` received is to be dropped too. A failure
  // of `out` itself passes on.
  bool stream(std::string_view sha256, std::uint64_t most, const ObjectPieces& out);

  // The same into `object`, whole.
  bool take(std::string_view sha256, std::uint64_t most, std::string& object) override;

  // Whether a held pack has the object named `sha256`.
  bool holds(std::string_view sha256) const override;

 private:
  struct Held;
  void drop(Held& held) noexcept;

  std::string folder_;
  std::vector<std::unique_ptr<Held>> held_;
};

// A small file of `entry` taken from `packs`: its object (the entry's
// `sha256`) streamed into a fresh exclusive temporary file beside
// `local_path`, its MD5 compared with the entry's `hash`, and the file
// renamed over `local_path`. False, having installed nothing, when the entry
// names no object, no held pack gives it whole, or its MD5 is not `hash`.
// `seen` is told how many bytes are written.
bool install_from_packs(FetchedPacks& packs, const ManifestEntry& entry, const std::string& local_path,
                        const std::function<void(std::uint64_t)>& seen = {});

}  // namespace updater
