// One entry of the game manifest in its typed form: read once from its JSON
// value by the update run, and written from it by the publisher. The check
// and the download of a file work on the typed entry only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/failure.hpp"
#include "config/json.hpp"

namespace updater {

// Whether `text` has the form of a digest: 32 lowercase hexadecimal digits.
bool is_digest_text(std::string_view text) noexcept;

// The `size` of an entry: the file's size after decompression as the entry
// declares it. It is only compared with MAX_DECOMPRESSED_SIZE before a
// compressed copy is decoded, never with the length of the decoded data.
class DeclaredSize {
 public:
  // No `size` member: counts as 0.
  DeclaredSize() = default;
  // A whole number of bytes, as the publisher writes it.
  explicit DeclaredSize(std::uint64_t bytes) : value_(bytes) {}

  // The member's value; nullptr when the entry has none. True and false count
  // as 1 and 0; a value that is not a number keeps the compressed copy out.
  static DeclaredSize from_json(const ordered_json* size);

  // Whether a file of this declared size may be decoded under `limit`: at
  // most the limit, compared exactly whatever kind of number the entry holds.
  // False for a value that is not a number, and under a negative limit.
  bool admitted_by(std::int64_t limit) const noexcept;

  // The declared whole number of bytes: a JSON integer of at least 0, or 0
  // when there is no `size`. Nothing for a flag, a negative number, a number
  // with a fraction or an exponent, or anything that is not a number.
  std::optional<std::uint64_t> whole_bytes() const noexcept;

  // The member's value as it is written; nothing when there is no `size`.
  // A value that is not a number is written as null, which reads back the same.
  std::optional<ordered_json> to_json() const;

  bool operator==(const DeclaredSize&) const = default;

 private:
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct NotANumber {
    bool operator==(const NotANumber&) const = default;
  };
  // A number of at least 0 is held unsigned, however the JSON value held it;
  // a negative one is no size, yet every limit of at least 0 admits it.
  std::variant<Absent, bool, std::uint64_t, std::int64_t, double, NotANumber> value_;
};

// An entry that the update run cannot use. Its text names the manifest path
// and the reason; the reason itself lets the publisher's check word it its own way.
class UnusableEntry : public Failure {
 public:
  enum class Reason { NotAnObject, NoHash, HashNotText };
  UnusableEntry(Reason reason, const std::string& message) : Failure(message), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// A pack that holds objects of an entry's file (engine/pack.hpp): the
// pack's name and size, the release that made it, and how many of the
// file's objects (its chunk list and chunks, or the small file itself) it
// holds, with their stored bytes. By these the updater chooses, without a
// request per file, whether to fetch a pack or the objects one by one.
struct PackRef {
  std::string sha256;  // the name of the pack's bytes
  std::uint64_t size = 0;
  std::uint64_t release = 0;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  bool operator==(const PackRef&) const = default;
};

struct ManifestEntry {
  // The file's digest, as the manifest writes it. It is compared as text, so
  // one written in capitals never matches.
  std::string hash;
  DeclaredSize size;
  // A compressed copy is published beside the file (the JSON truth rule;
  // absent is false).
  bool compressed = false;
  // The compressed copy's digest; nothing when absent or not a text, which
  // then matches no copy.
  std::optional<std::string> compressed_hash;
  // The name (SHA-256) of the file's chunk list in the client folder's chunk
  // store (engine/chunk_list.hpp); nothing when absent or not a text. An
  // updater may rebuild the file from it and its old copy; the plain file
  // and its compressed copy are published all the same.
  std::optional<std::string> chunk_list;
  // The SHA-256 of a small file's bytes, under which a pack holds it as one
  // object; nothing when absent or not 64 lowercase hexadecimal digits.
  std::optional<std::string> sha256;
  // The packs that hold the file's objects, in the order the publisher
  // wrote them; empty when absent or when any of them is malformed, since
  // they only save requests.
  std::vector<PackRef> packs;

  // The typed form of the entry at manifest path `path`. Throws UnusableEntry
  // for an entry that is not an object, has no `hash`, or has a `hash` that is
  // not a text, which no local file could be compared with soundly. Other
  // members are ignored.
  static ManifestEntry parse(const std::string& path, const ordered_json& entry);

  // The entry as the publisher writes it: `hash`, `size`, then `compressed`
  // when true, `compressed_hash`, `chunk_list`, `sha256` and `packs` when
  // there are.
  ordered_json to_json() const;

  bool hash_is_digest() const noexcept { return is_digest_text(hash); }
  bool compressed_hash_is_digest() const noexcept {
    return compressed_hash.has_value() && is_digest_text(*compressed_hash);
  }

  bool operator==(const ManifestEntry&) const = default;
};

}  // namespace updater
