// The release metadata that every build, release and rollback signs into a
// client folder (engine/release_metadata.hpp gives its form), the release
// numbers that only grow, and the guard that keeps a client folder on the
// key that its players' updaters hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/release_metadata.hpp"
#include "tools/publish/signing.hpp"

namespace updater::publish {

// 64 lowercase hexadecimal digits, the form of an access key.
bool is_access_key(std::string_view text);

// The value of --expires: a time such as 2027-01-31T18:00:00Z, or a number
// of days from `now` such as 30d. Throws Failure for anything else and for
// a time that is not later than `now`: such a release would be refused by
// every player.
std::int64_t expiry_from_option(const std::string& text, std::chrono::system_clock::time_point now);

// Signs the metadata of the client folder `dir` (its manifest.json as it
// is there) into dir/release_metadata.signed, through a temporary file and
// one rename. Throws Failure.
void write_release_metadata(const std::string& dir, const std::string& access_key, std::uint64_t release,
                            std::optional<std::int64_t> expires, const SigningKey& key);

// The metadata in `dir` as it stands, its signature not checked; nothing
// when there is none or it cannot be read.
std::optional<ReleaseMetadata> read_release_metadata(const std::string& dir);

// The release number for the next metadata signed for a client: at least
// `at_least`, and above every number noted before for it.
std::uint64_t next_release_number(const std::string& releases_dir, std::uint64_t at_least);

// Notes `number` as signed for the client (RELEASES/release-number), once
// its release is live: a release that fails leaves the site as it was.
void note_release_number(const std::string& releases_dir, std::uint64_t number);

// Signs the game manifest's and the updater manifest's signature files of
// the release in `dir` with `key`, each through a temporary file and one
// rename (a signature file linked to another release's stays that
// release's). The same key gives the same bytes again.
void sign_documents(const std::string& dir, const SigningKey& key);

// Signs the documents of the kept release `dir` anew: its game manifest's
// and updater manifest's signature files with `key`, and its metadata under
// the next release number, which it gives; note it once the release is
// live. For a rollback, before the switch.
std::uint64_t sign_release_anew(const std::string& dir, const std::string& releases_dir,
                                const std::string& access_key, std::optional<std::int64_t> expires,
                                const SigningKey& key);

// Throws Failure when a signed document of the live client folder `dir`
// does not verify under `key`'s public half: players' updaters hold the
// key that signed the live release, and a release of another key would
// lock every one of them out. A folder with no signed document passes.
void check_key_matches_live(const std::string& dir, const SigningKey& key);

// What players need when a client folder changes to `key`.
std::string new_key_notice(const SigningKey& key);

}  // namespace updater::publish
