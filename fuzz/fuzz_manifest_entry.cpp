// Arbitrary bytes read as a game manifest and as an updater manifest, as the
// updater reads them. Checked on every input: an entry is refused exactly
// when it is no object or has no text `hash`, with the reason that says which;
// a typed entry keeps the members' meaning (the hash text, the truth rule of
// `compressed`, the text of `compressed_hash`), reads back from what it
// writes, and admits a declared size by the exact comparison with the limit,
// for whole numbers and floats alike; the typed updater manifest reads back
// from what it writes, and a newer version is one that is greater.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "engine/manifest_entry.hpp"
#include "engine/signed_fetch.hpp"
#include "engine/updater_manifest.hpp"

namespace {

using updater::DeclaredSize;
using updater::ManifestEntry;
using updater::ordered_json;
using updater::UnusableEntry;
using updater::UpdaterManifest;

void require(bool property, const char* what) {
  if (!property) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

const ordered_json* member(const ordered_json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The limits at which a size is judged: around the value itself, and the ends.
void check_size(const DeclaredSize& size, const ordered_json* value) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t limits[] = {-1, 0, 1, 1000, max - 1, max, 0, 0, 0};
  if (value != nullptr && value->is_number()) {
    // long double holds every 64-bit integer and every double exactly here.
    const long double n = value->get<long double>();
    if (n > -1 && n < static_cast<long double>(max)) {
      const auto whole = static_cast<std::int64_t>(n);
      limits[6] = whole;
      limits[7] = whole + 1;
      limits[8] = whole > 0 ? whole - 1 : 0;
    }
  }
  for (const std::int64_t limit : limits) {
    bool admitted = false;
    if (limit < 0) {
      admitted = false;
    } else if (value == nullptr) {
      admitted = true;
    } else if (value->is_boolean()) {
      admitted = (value->get<bool>() ? 1 : 0) <= limit;
    } else if (value->is_number_unsigned()) {
      admitted = value->get<std::uint64_t>() <= static_cast<std::uint64_t>(limit);
    } else if (value->is_number()) {
      admitted = !(value->get<long double>() > static_cast<long double>(limit));
    }
    require(size.admitted_by(limit) == admitted, "a size is admitted exactly when it is at most the limit");
  }
  const auto whole = size.whole_bytes();
  if (value == nullptr) {
    require(whole == 0u, "no size counts as 0 bytes");
  } else if (value->is_number_unsigned()) {
    require(whole == value->get<std::uint64_t>(), "a whole number is its bytes");
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    // -0 is read as a signed integer.
    require(whole == static_cast<std::uint64_t>(value->get<std::int64_t>()), "a whole number is its bytes");
  } else {
    require(!whole, "only a whole number of at least 0 is a number of bytes");
  }
}

void check_entry(const std::string& path, const ordered_json& value) {
  const ordered_json* hash = value.is_object() ? member(value, "hash") : nullptr;
  try {
    const ManifestEntry entry = ManifestEntry::parse(path, value);
    require(hash != nullptr && hash->is_string(), "an entry without a text hash is refused");
    require(entry.hash == hash->get<std::string>(), "the hash is the member's text");
    const ordered_json* compressed = member(value, "compressed");
    require(entry.compressed == (compressed != nullptr && updater::json_truth(*compressed)),
            "compressed follows the truth rule");
    const ordered_json* copy_hash = member(value, "compressed_hash");
    require(entry.compressed_hash.has_value() == (copy_hash != nullptr && copy_hash->is_string()),
            "compressed_hash is kept only as a text");
    if (entry.compressed_hash) require(*entry.compressed_hash == copy_hash->get<std::string>(), "its text");
    check_size(entry.size, member(value, "size"));
    require(ManifestEntry::parse(path, entry.to_json()) == entry, "an entry reads back from what it writes");
  } catch (const UnusableEntry& refusal) {
    const auto reason = !value.is_object() ? UnusableEntry::Reason::NotAnObject
                        : hash == nullptr  ? UnusableEntry::Reason::NoHash
                                           : UnusableEntry::Reason::HashNotText;
    require(refusal.reason() == reason, "the refusal names its reason");
    require(std::string_view(refusal.what()).starts_with("Manifest entry '" + path + "' "),
            "the refusal names the path");
  }
}

void check_updater_manifest(const ordered_json& document, std::string_view bytes) {
  const UpdaterManifest manifest = UpdaterManifest::parse("updater_manifest.json", document, bytes);
  const ordered_json* version = member(document, "version");
  require(manifest.version.is_whole_number() == (version != nullptr && version->is_number_integer()),
          "a whole version is a JSON integer");
  for (const std::int64_t running :
       {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
        std::numeric_limits<std::int64_t>::max()}) {
    const auto newer = manifest.version.newer_than(running);
    if (newer && manifest.version.is_whole_number()) {
      require(newer->starts_with('-')
                  ? std::stoll(*newer) > running
                  : running < 0 || std::stoull(*newer) > static_cast<std::uint64_t>(running),
              "a newer version is greater");
    }
  }
  const ordered_json written = manifest.to_json();
  const UpdaterManifest read = UpdaterManifest::parse("updater_manifest.json", written, written.dump());
  require(
      read.filename == manifest.filename && read.has_hash == manifest.has_hash && read.hash == manifest.hash,
      "an updater manifest reads back from what it writes");
  // A version beyond 64 bits is only in the document's bytes.
  if (manifest.version.to_json()) require(read.version == manifest.version, "the version reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ordered_json document;
  try {
    document = updater::parse_document(bytes);
  } catch (const std::exception&) {
    return 0;
  }
  if (!document.is_object()) return 0;
  for (const auto& [path, entry] : document.items()) check_entry(path, entry);
  check_updater_manifest(document, bytes);
  return 0;
}
