// The file-system steps that switch a live download site from one release
// to the next: hard links into a staged release, a symbolic link replaced
// by one rename, a folder exchanged for a link in one step, and a lock that
// keeps two deployers from releasing into one client folder at once.
#pragma once

#include <optional>
#include <string>

#include "platform/folder_lock.hpp"

namespace updater::publish {

// Makes `to` a second name of the regular file `from`. Throws Failure.
void hard_link(const std::string& from, const std::string& to);

// Points `path` at `target` (a relative link text): a symbolic link made
// beside it under a fresh name is renamed over `path`, so a reader of
// `path` meets the old link or the new one, never nothing. `path` must be
// missing or a symbolic link. Throws Failure.
void replace_with_link(const std::string& path, const std::string& target);

// Exchanges the folder `path` for a symbolic link to `target` in one step,
// and gives the fresh name beside `path` under which the folder now lies.
// Throws Failure, with `path` unchanged.
std::string exchange_folder_for_link(const std::string& path, const std::string& target);

// The text of the symbolic link at `path`; empty when it is not one.
std::string link_text(const std::string& path);

// An exclusive lock on the file `path` (created when missing), held until
// destruction. Throws Failure naming `what` when another holder has it.
class FolderLock {
 public:
  FolderLock(const std::string& path, const std::string& what);

 private:
  std::optional<platform::FolderLock> lock_;
};

}  // namespace updater::publish
