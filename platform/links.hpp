// Resolution of links along a path, the containment test between two
// resolved paths, and the making of links: symbolic links, second names of
// a file, and the exchange of two names in one step. Paths are UTF-8 text in
// the native form. POSIX in links_posix.cpp, Windows in links_win.cpp.
#pragma once

#include <string>
#include <string_view>

namespace updater::platform {

// `path` made absolute, with every link along it followed as opening the path
// would follow it (on Windows junctions too, and each existing component in
// the letter case stored on disk). A relative link target counts from the
// link's own folder, and a link whose target is missing is replaced by its
// stored target. Only the longest leading part that exists is resolved: the
// components after it are appended as they stand, as is the rest of the path
// where a loop of links is met.
//
// On POSIX every error ends resolution at the component concerned and
// nothing is thrown. On Windows a component that is missing, refused or
// cannot be followed ends resolution there; any other error of the file
// system is thrown as std::system_error.
std::string resolve_links(std::string_view path);

// resolve_links(base) and resolve_links(target) together, with the same
// results as the two calls, for a `target` that is `base` followed by more
// components. On POSIX the part of the walk along `base` is made once and
// serves both. On Windows, when the system opens `target`, or the part of it
// that exists, as written, and its own path for that begins with `base` as
// written, in the stored letter case, that one open has shown `base` to need
// no resolving; otherwise `base` is resolved after `target`. Any other
// `target`: the two are resolved one after the other.
//
// `seen` tells what the caller found at `target` a moment before. Where it
// found nothing, Windows first asks whether anything at all, a link
// included, stands at the target's name: for a file that is still missing
// that is one look at the disk where the usual order takes two, and for any
// other it is one look more. The results are the same either way.
struct ResolvedPair {
  std::string base;
  std::string target;
};
enum class TargetSeen { Unknown, Missing };
ResolvedPair resolve_links_pair(std::string_view base, std::string_view target,
                                TargetSeen seen = TargetSeen::Unknown);

// Whether `target` lies at or under `base`, both as resolve_links returns
// them. Components count whole, so /games2 does not lie under /games. POSIX
// compares components exactly; Windows requires the same drive or share and
// compares components without regard to letter case.
bool lies_within(std::string_view base, std::string_view target);

// Makes a symbolic link at `path` whose text is `target`, stored as given (a
// relative text counts from the link's own folder). False when anything of
// that name exists, a link included, which is left as it was; any other
// failure throws std::system_error naming `path`. On Windows the link is a
// folder's link when `target` names a folder as the link is made, and the
// separators of `target` are stored as backslashes.
bool create_symbolic_link(const std::string& target, const std::string& path);

// Makes `to` a second name of the file `from`, never replacing anything at
// `to`. A failure throws std::system_error naming `to`.
void create_hard_link(const std::string& from, const std::string& to);

// Exchanges the entries at `a` and `b` in one step, whatever each is: a
// reader of either name meets the old entry or the new one, never nothing.
// A failure throws std::system_error naming `b`, with both left as they
// were. Windows has no such step: there it always throws, with the code
// ERROR_NOT_SUPPORTED.
void exchange_entries(const std::string& a, const std::string& b);

}  // namespace updater::platform
