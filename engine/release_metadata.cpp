#include "engine/release_metadata.hpp"

#include <cstdio>
#include <utility>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "config/json.hpp"
#include "engine/release_record.hpp"
#include "engine/sha256.hpp"
#include "engine/signed_fetch.hpp"
#include "platform/hex.hpp"
#include "trust/errors.hpp"
#include "trust/signature.hpp"

namespace updater {
namespace {

const std::string metadata_name(release_metadata_filename);

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const ordered_json* member(const ordered_json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const ordered_json& object, const char* name) {
  const ordered_json* value = member(object, name);
  if (value == nullptr) throw Failure(metadata_name + " has no " + name);
  if (!value->is_string())
    throw Failure(metadata_name + ": " + name + " is not a text but " + json_kind(*value));
  return value->get<std::string>();
}

// The text that two releases make a player meet when a cache, or a release
// under way, hands out documents of both.
std::string two_releases(const std::string& what, std::uint64_t release) {
  return what + " - refusing them. The documents come from two releases (release " + std::to_string(release) +
         " and another): a cache between this computer and the server may still hold an old copy, or a "
         "release is under way. Try again later.";
}

}  // namespace

std::string release_metadata_document(const ReleaseMetadata& metadata) {
  ordered_json doc = ordered_json::object();
  doc["access_key"] = metadata.access_key;
  doc["release"] = metadata.release;
  doc["manifest_sha256"] = metadata.manifest_sha256;
  if (metadata.expires) doc["expires"] = format_utc_time(*metadata.expires);
  return doc.dump() + "\n";
}

std::string release_metadata_message(std::string_view document) {
  std::string message(release_metadata_signing_prefix);
  message += document;
  return message;
}

std::string release_metadata_file(std::string_view signature_hex, std::string_view document) {
  std::string file(signature_hex);
  file += '\n';
  file += document;
  return file;
}

std::optional<std::int64_t> parse_utc_time(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ".
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto digits = [&](std::size_t at, std::size_t count) -> int {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (year < 1970 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string format_utc_time(std::int64_t seconds) {
  const std::int64_t day_count = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const std::int64_t in_day = seconds - day_count * 86400;
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day_count))};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                static_cast<int>(in_day % 60));
  return text;
}

ReleaseMetadata parse_release_metadata(std::string_view document) {
  const ordered_json doc = parse_named_document(document, metadata_name);
  if (!doc.is_object()) throw Failure(metadata_name + " is not a JSON object but " + json_kind(doc));
  ReleaseMetadata m;
  m.access_key = text_member(doc, "access_key");
  const ordered_json* release = member(doc, "release");
  if (release == nullptr) throw Failure(metadata_name + " has no release");
  // A number too large for 64 bits reads as a float: no release number.
  if (!release->is_number_unsigned() || release->get<std::uint64_t>() == 0) {
    throw Failure(metadata_name + ": release is not a whole number of at least 1");
  }
  m.release = release->get<std::uint64_t>();
  m.manifest_sha256 = text_member(doc, "manifest_sha256");
  if (!is_lower_hex(m.manifest_sha256, 64)) {
    throw Failure(metadata_name + ": manifest_sha256 is not 64 lowercase hexadecimal digits");
  }
  if (member(doc, "expires") != nullptr) {
    m.expires = parse_utc_time(text_member(doc, "expires"));
    if (!m.expires) throw Failure(metadata_name + ": expires is not a time such as 2027-01-31T18:00:00Z");
  }
  return m;
}

ReleaseMetadata verified_release_metadata(std::string_view file) {
  const std::size_t end = file.find('\n');
  const std::string_view signature = end == std::string_view::npos ? std::string_view() : file.substr(0, end);
  const std::string_view document = end == std::string_view::npos ? file : file.substr(end + 1);
  // The release metadata is read only where the deployment's own keys are
  // built in, so a signature is always required, whatever the policy.
  const std::string message = release_metadata_message(document);
  if (config().SIGNING_PUBLIC_KEY.empty() || !verify_manifest_signature(message, signature)) {
    throw ManifestSecurityError(metadata_name +
                                ": signature verification failed - refusing to use it. The server may be "
                                "compromised, or the signing keys are out of sync.");
  }
  return parse_release_metadata(document);
}

void check_published_release(const PublishedRelease& release, std::chrono::system_clock::time_point now) {
  if (!release.metadata) {
    if (release.recorded) {
      throw ManifestSecurityError("The server publishes no " + metadata_name + " for this client (" +
                                  release.missing_status + "), but this installation has installed release " +
                                  std::to_string(*release.recorded) +
                                  " with one - refusing a release without it.");
    }
    return;
  }
  const ReleaseMetadata& m = *release.metadata;
  if (m.access_key != release.access_key) {
    throw ManifestSecurityError(metadata_name + " is made for another client (" + m.access_key +
                                "), not for this one (" + release.access_key + ") - refusing release " +
                                std::to_string(m.release) + ".");
  }
  if (release.recorded && m.release < *release.recorded) {
    throw ManifestSecurityError(metadata_name + " names release " + std::to_string(m.release) +
                                ", older than release " + std::to_string(*release.recorded) +
                                " that this installation has installed - refusing to go back.");
  }
  if (m.expires) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (seconds - release_clock_allowance.count() > *m.expires) {
      throw ManifestSecurityError(metadata_name + ": release " + std::to_string(m.release) + " expired at " +
                                  format_utc_time(*m.expires) +
                                  " - refusing it. The server publishes no current release, or this "
                                  "computer's clock is wrong by more than a day.");
    }
  }
}

PublishedRelease fetch_published_release(HttpClient& http, const std::string& client_url,
                                         const std::string& access_key, const std::string& record_file) {
  PublishedRelease release;
  release.access_key = access_key;
  release.recorded = recorded_release(record_file, access_key);
  std::string file;
  bool published = true;
  try {
    file = http.get_body(client_url + metadata_name, http.timeouts().document, max_release_metadata_size);
  } catch (const HttpStatusError& answer) {
    // A site that has none; whether that may be is the check's to say. Some
    // servers answer 403 for a missing file, so any error status counts.
    published = false;
    release.missing_status = std::to_string(answer.status()) + " " + answer.reason();
  }
  if (published) {
    if (file.size() > max_release_metadata_size) {
      throw Failure(metadata_name + " is larger than " + std::to_string(max_release_metadata_size) +
                    " bytes");
    }
    release.metadata = verified_release_metadata(file);
  }
  check_published_release(release, std::chrono::system_clock::now());
  return release;
}

ordered_json fetch_manifest_of_release(HttpClient& http, const std::string& client_url,
                                       const PublishedRelease& release) {
  if (!release.metadata) return _fetch_verified_manifest(http, client_url);
  const Config& c = config();
  const ReleaseMetadata& m = *release.metadata;
  SignedPair pair = _fetch_signed_pair(http, client_url, c.MANIFEST_FILENAME, c.SIGNATURE_FILENAME);
  const std::string& name = *c.MANIFEST_FILENAME;
  const bool named = sha256_hex(pair.bytes) == m.manifest_sha256;
  const bool signed_ok = verify_manifest_signature(pair.bytes, pair.signature);
  // Each document is signed on its own, so a document of one release beside
  // one of another verifies: only the metadata tells them apart.
  if (signed_ok && !named) {
    throw ManifestSecurityError(two_releases(name + " is not the game manifest that " + metadata_name +
                                                 " names for release " + std::to_string(m.release),
                                             m.release));
  }
  if (!signed_ok && named) {
    throw ManifestSecurityError(two_releases(c.SIGNATURE_FILENAME + " is not the signature of " + name +
                                                 " of release " + std::to_string(m.release),
                                             m.release));
  }
  if (!signed_ok) apply_trust_policy(name);
  if (!named) {
    throw ManifestSecurityError(name + " is not the game manifest that " + metadata_name +
                                " names for release " + std::to_string(m.release) + " - refusing it.");
  }
  return parse_named_document(pair.bytes, name);
}

void record_installed_release(const PublishedRelease& release, const std::string& record_file) {
  if (!release.metadata) return;
  // Written at every success, also for the same release: whatever else
  // stood in the file is put right.
  record_release(record_file, release.access_key, release.metadata->release);
}

}  // namespace updater
