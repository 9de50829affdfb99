// The signed release metadata of a client folder: which client folder a
// release was made for, its number, which game manifest it holds, and until
// when it may be installed. The publisher writes it with every release; the
// packaged updater reads it before anything else of the release, refuses a
// release that is older than the one it installed last, made for another
// client, past its expiry, or paired with a game manifest of another
// release, and refuses a site without it once it has seen it.
//
// The file is one response, so that it costs a run one request: a line with
// the signature, then the JSON document. The signature is over a fixed
// prefix followed by the document's bytes, so it can never verify as the
// signature of a game or updater manifest, nor theirs as its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/json.hpp"
#include "engine/http.hpp"

namespace updater {

inline constexpr std::string_view release_metadata_filename = "release_metadata.signed";
inline constexpr std::string_view release_metadata_signing_prefix = "updater release metadata 1\n";
// The largest metadata file that a run reads.
inline constexpr std::size_t max_release_metadata_size = 64u * 1024;
// How wrong a player's clock may be for an expiry: a day either way covers a
// clock set to local time as if it were UTC, in any time zone.
inline constexpr std::chrono::seconds release_clock_allowance = std::chrono::hours(24);

struct ReleaseMetadata {
  std::string access_key;
  std::uint64_t release = 0;            // 1 or more; only grows from release to release
  std::string manifest_sha256;          // 64 lowercase hexadecimal digits
  std::optional<std::int64_t> expires;  // seconds since 1970 (UTC)
  friend bool operator==(const ReleaseMetadata&, const ReleaseMetadata&) = default;
};

// The document's bytes, members in this order: access_key, release,
// manifest_sha256 and, when there is one, expires.
std::string release_metadata_document(const ReleaseMetadata& metadata);

// What the signature is made over.
std::string release_metadata_message(std::string_view document);

// The file: the signature, a line end, the document.
std::string release_metadata_file(std::string_view signature_hex, std::string_view document);

// Reads a document. Throws Failure naming what is wrong; members it does not
// know are ignored.
ReleaseMetadata parse_release_metadata(std::string_view document);

// "2027-01-31T18:00:00Z" and back; nothing for any other text.
std::optional<std::int64_t> parse_utc_time(std::string_view text);
std::string format_utc_time(std::int64_t seconds);

// Splits the file, checks its signature under the deployment's keys and
// reads the document. Throws ManifestSecurityError for a file whose
// signature does not verify, Failure for a signed document that cannot be
// read.
ReleaseMetadata verified_release_metadata(std::string_view file);

// What a run learnt of the release before the game manifest.
struct PublishedRelease {
  std::string access_key;
  std::optional<ReleaseMetadata> metadata;  // nothing: the site publishes none
  std::string missing_status;               // then the server's answer: "404 Not Found"
  std::optional<std::uint64_t> recorded;    // this client's release at the last success
};

// The rules, with the time given: throws ManifestSecurityError naming what
// is refused: metadata made for another access key, a release below the
// recorded one, metadata past its expiry by more than the allowance, no
// metadata where a release was recorded.
void check_published_release(const PublishedRelease& release, std::chrono::system_clock::time_point now);

// Fetches the metadata of the client folder at `client_url`, reads this
// client's record from `record_file` and checks both against the clock.
PublishedRelease fetch_published_release(HttpClient& http, const std::string& client_url,
                                         const std::string& access_key, const std::string& record_file);

// The game manifest, checked as the signed fetch checks it, and besides
// against the metadata: its SHA-256 must be the one that the metadata names.
// Without metadata, the signed fetch alone.
ordered_json fetch_manifest_of_release(HttpClient& http, const std::string& client_url,
                                       const PublishedRelease& release);

// The record of the release just installed.
void record_installed_release(const PublishedRelease& release, const std::string& record_file);

}  // namespace updater
