// The updater manifest in its typed form: read once by the self-update stage
// and by the publisher's check, written from it by the publisher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/json.hpp"

namespace updater {

// The `version` of the published build, as the document writes it.
class AnnouncedVersion {
 public:
  // No usable version: no self-update starts.
  AnnouncedVersion() = default;
  // A build number, as the publisher writes it.
  explicit AnnouncedVersion(std::int64_t number);

  // The member's value (nullptr when absent). An integer too large for 64
  // bits, which the JSON reader holds as a float, is recognised by how
  // `document_bytes` writes it.
  static AnnouncedVersion from_json(const ordered_json* version, std::string_view document_bytes);

  // In decimal, when the version is a JSON integer (true and false as 1 and
  // 0) strictly greater than `running`; nothing otherwise.
  std::optional<std::string> newer_than(std::int64_t running) const;

  // Whether the document writes a JSON integer that 64 bits hold; a flag is
  // not one.
  bool is_whole_number() const noexcept;

  // The member's value; nothing when there is no usable version.
  std::optional<ordered_json> to_json() const;

  bool operator==(const AnnouncedVersion&) const = default;

 private:
  struct Unusable {
    bool operator==(const Unusable&) const = default;
  };
  // The digits of a positive integer beyond what 64 bits hold.
  struct Beyond64Bits {
    std::string digits;
    bool operator==(const Beyond64Bits&) const = default;
  };
  // A number of at least 0 is held unsigned, however the JSON value held it.
  std::variant<Unusable, bool, std::int64_t, std::uint64_t, Beyond64Bits> value_;
};

struct UpdaterManifest {
  AnnouncedVersion version;
  // The build's name below the client folder; "updater.exe" when absent,
  // nothing when present but not a text, which confinement refuses.
  std::optional<std::string> filename = "updater.exe";
  // `hash` is present and true by the JSON truth rule: without it no
  // self-update starts.
  bool has_hash = false;
  // Its text; nothing when it is not a text, so that no download matches it.
  std::optional<std::string> hash;

  // The typed form of the document named `name`. Throws Failure, naming it,
  // for a document that is not an object. `document_bytes` are the
  // document's bytes as received.
  static UpdaterManifest parse(const std::string& name, const ordered_json& document,
                               std::string_view document_bytes);

  // The document as the publisher writes it: `version`, `filename`, `hash`.
  ordered_json to_json() const;

  bool hash_is_digest() const noexcept;

  bool operator==(const UpdaterManifest&) const = default;
};

}  // namespace updater
