#include "tools/publish/release_metadata.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/deployment_rules.hpp"
#include "config/failure.hpp"
#include "engine/sha256.hpp"
#include "tools/publish/client_folder.hpp"
#include "tools/publish/layout.hpp"
#include "trust/signature.hpp"

namespace updater::publish {
namespace {

namespace fs = std::filesystem;

const std::string metadata_name(release_metadata_filename);

// The whole file, or nothing when there is none.
std::optional<std::string> read_whole(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw Failure(path + ": cannot be read");
  return text.str();
}

std::string read_required(const std::string& path) {
  auto text = read_whole(path);
  if (!text) throw Failure(path + ": missing; the release cannot be signed anew");
  return *text;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || at != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool is_access_key(std::string_view text) {
  if (text.size() != deployment_rules::access_key_digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::int64_t expiry_from_option(const std::string& text, std::chrono::system_clock::time_point now) {
  const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::optional<std::int64_t> expires = parse_utc_time(text);
  if (!expires && text.size() > 1 && text.back() == 'd') {
    const auto days = whole_number(std::string_view(text).substr(0, text.size() - 1));
    if (days && *days >= 1 && *days <= 36500) expires = now_s + static_cast<std::int64_t>(*days) * 86400;
  }
  if (!expires) {
    throw Failure(
        "--expires takes a time such as 2027-01-31T18:00:00Z (UTC) or a number of days such as 30d");
  }
  if (*expires <= now_s) {
    throw Failure("--expires " + text + " has passed; every player would refuse the release");
  }
  return *expires;
}

void write_release_metadata(const std::string& dir, const std::string& access_key, std::uint64_t release,
                            std::optional<std::int64_t> expires, const SigningKey& key) {
  const std::string manifest = read_required(dir + "/" + manifest_name);
  const ReleaseMetadata metadata{access_key, release, sha256_hex(manifest), expires};
  const std::string document = release_metadata_document(metadata);
  write_file_atomically(dir + "/" + metadata_name,
                        release_metadata_file(key.sign_hex(release_metadata_message(document)), document));
}

std::optional<ReleaseMetadata> read_release_metadata(const std::string& dir) {
  try {
    const auto file = read_whole(dir + "/" + metadata_name);
    if (!file) return std::nullopt;
    const std::size_t end = file->find('\n');
    if (end == std::string::npos) return std::nullopt;
    return parse_release_metadata(std::string_view(*file).substr(end + 1));
  } catch (const Failure&) {
    return std::nullopt;
  }
}

std::uint64_t next_release_number(const std::string& releases_dir, std::uint64_t at_least) {
  const std::string counter = releases_dir + "/release-number";
  std::uint64_t next = at_least;
  if (const auto text = read_whole(counter)) {
    std::string_view digits = *text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.remove_suffix(1);
    const auto last = whole_number(digits);
    if (!last) throw Failure(counter + ": not a release number; the next one cannot be told");
    next = std::max(next, *last + 1);
  }
  return next;
}

void note_release_number(const std::string& releases_dir, std::uint64_t number) {
  write_file_atomically(releases_dir + "/release-number", std::to_string(number) + "\n");
}

void sign_documents(const std::string& dir, const SigningKey& key) {
  for (const std::string& document : {manifest_name, updater_manifest_name}) {
    const std::string path = dir + "/" + document;
    const auto bytes = read_whole(path);
    if (!bytes) continue;
    write_file_atomically(path + ".sig", signature_file_body(key.sign_hex(*bytes)));
  }
}

std::uint64_t sign_release_anew(const std::string& dir, const std::string& releases_dir,
                                const std::string& access_key, std::optional<std::int64_t> expires,
                                const SigningKey& key) {
  sign_documents(dir, key);
  const std::uint64_t number = next_release_number(releases_dir, 1);
  write_release_metadata(dir, access_key, number, expires, key);
  return number;
}

void check_key_matches_live(const std::string& dir, const SigningKey& key) {
  const std::string public_key = key.public_key_hex();
  auto refuse = [&](const std::string& document) {
    throw Failure(dir + "/" + document + " does not verify under the public key " + public_key +
                  " of this signing key; the players' updaters hold the key that signed the live release and "
                  "would refuse every document of this one. Give --new-key to change the key on purpose.");
  };
  for (const std::string& document : {manifest_name, updater_manifest_name}) {
    const auto bytes = read_whole(dir + "/" + document);
    if (!bytes) continue;
    const auto signature = read_whole(dir + "/" + document + ".sig");
    const std::string text = signature ? std::string(trim_unicode_space(*signature)) : std::string();
    if (!verify_signature(*bytes, text, public_key, true)) refuse(document);
  }
  if (const auto file = read_whole(dir + "/" + metadata_name)) {
    const std::size_t end = file->find('\n');
    const std::string_view signature =
        end == std::string::npos ? std::string_view() : std::string_view(*file).substr(0, end);
    const std::string_view document =
        end == std::string::npos ? std::string_view(*file) : std::string_view(*file).substr(end + 1);
    if (!verify_signature(release_metadata_message(document), signature, public_key, true))
      refuse(metadata_name);
  }
}

std::string new_key_notice(const SigningKey& key) {
  return "The client folder is now signed with a new key. Players' updaters accept it only when they hold "
         "its "
         "public key, " +
         key.public_key_hex() +
         ", as signing_keys.public or signing_keys.next of their deployment file: ship such a build first "
         "(docs/deploying.md, \"Changing the signing key\"); a player on an older build is refused until it "
         "is "
         "replaced by hand.\n";
}

}  // namespace updater::publish
