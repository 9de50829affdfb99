// Publishing a build of the updater itself into a client folder: the build
// file and the signed updater manifest that announces it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/publish/layout.hpp"
#include "tools/publish/signing.hpp"

namespace updater::publish {

// The `self-update` command's options.
struct SelfUpdateOptions {
  std::string build_file;
  std::int64_t version = 0;
  std::string client_dir;  // an existing client folder
  std::string filename;    // the build's name in the client folder; empty: the build's own name
  std::uint64_t max_file_size = default_max_file_size;
};

// Copies the build and writes updater_manifest.json ({"version", "filename",
// "hash"}) with its signature file. Throws Failure, naming the file, for a
// filename that the updater's confinement would refuse, that collides with
// a document or with a file of the game manifest, a build that is too
// large to download, and a Windows build whose version resource does not
// carry `version`: a player's updater would download such a build on every
// run and never get past it. A Linux build (an ELF image) carries its
// version nowhere that can be read, and is taken as it is.
void publish_updater_build(const SelfUpdateOptions& options, const SigningKey& key);

// The `self-update` command: publish_updater_build into a client folder
// made by build. A released client folder (SITE/ACCESS_KEY, a link to a
// kept release, or a kept release itself) is refused before anything is
// written: it would change the live release in place, under its players
// and under the record of what each release announces. A key whose public
// half does not verify the folder's signed documents is refused unless
// `new_key`.
void self_update_client_folder(const SelfUpdateOptions& options, const SigningKey& key, bool new_key = false);

}  // namespace updater::publish
