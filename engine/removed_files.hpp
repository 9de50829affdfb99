// The files that a release removed: listed by the record of the last
// successful run, no longer listed by this run's manifest, and removed from
// the installation when they still hold what the record says.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/install_record.hpp"

namespace updater {

// The files beside the game files that belong to the updater itself and that
// no removal ever touches, whatever a record lists: the running executable,
// its new-build file and helper script, the settings file, the record, the
// lock file and the record of installed releases. Paths that the system
// cannot tell (no executable path) are left out.
std::vector<std::string> updater_own_files();

// Removes each file of `previous` whose manifest path `current` does not
// list, when all of these hold:
// - its path passes confinement below BASE_PATH;
// - no link and no junction stands anywhere on its way below BASE_PATH, and
//   it is a regular file itself;
// - it is none of `own_files`, and no file that `current` lists is the same
//   file under another spelling (letter case, a short name);
// - its content still has the digest that `previous` recorded: a file that
//   the player changed stays.
// Every other such file stays, without a word. After each removal `removed`
// is called with the manifest path, and each folder above the file that the
// removal left empty is removed in turn, up to but never BASE_PATH itself.
// Throws Failure when a file that qualifies cannot be removed.
void remove_unlisted_files(const InstallRecord& previous, const Listing& current,
                           const std::vector<std::string>& own_files,
                           const std::function<void(const std::string& path)>& removed);

}  // namespace updater
