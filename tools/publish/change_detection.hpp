// What changed in a game folder since its live release: each file's
// SHA-256, which the next release compares with the digests the live one
// kept, the order in which what looks changed is read, and whether a file
// stayed as the scan found it while it was read.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/publish/game_tree.hpp"
#include "tools/publish/patch_report.hpp"

namespace updater::publish {

// The MD5 and the SHA-256 of a game file, read in pieces. Throw Failure
// naming it when it cannot be read.
std::string md5_of_file(const GameFile& file);
std::string sha256_of_file(const GameFile& file);

// Reads a game file beside the live release's copy of it, digesting the
// game file as it goes, and stops at the first piece in which they differ:
// nothing then, for a file that has changed. The copy that cannot be read
// differs too.
std::optional<std::string> sha256_unless_changed(const GameFile& file, const std::string& live_copy);

// The digests that a release kept ("HEX PATH" lines), by path; empty when
// there are none.
std::unordered_map<std::string, std::string> read_digests(const std::string& file);
// Those lines for `files` and their digests, in the files' order.
std::string digest_lines(const std::vector<GameFile>& files, const std::vector<std::string>& sha256);

// The files that look changed since the live release was made: new ones,
// ones of another size, and ones written since. They are digested first,
// so that the publishing of those that did change goes on beside the
// digests of the others; only the order of the work depends on this, the
// content alone decides what changed.
struct LooksChanged {
  std::vector<bool> files;
  // Whether those of the same size are read beside their live copies, to
  // find a change before the file is read to its end. A tree of which much
  // looks changed (one copied anew, every time stamp new) is not: it would
  // read most of the live release as well.
  bool compare = false;
};

LooksChanged looks_changed(const std::vector<GameFile>& files, const std::optional<ReleaseDocuments>& from);

// Throws Failure when `file` is no longer what the scan found, once it has
// been read: a file being written while it is read would go live cut off.
void check_unchanged_since_scan(const GameFile& file);

}  // namespace updater::publish
