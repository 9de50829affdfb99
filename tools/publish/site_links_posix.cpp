#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "config/failure.hpp"
#include "tools/publish/site_links.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

std::string why() { return std::strerror(errno); }

// A name beside `path` that nothing else uses: the link is made there first.
std::string fresh_name_beside(const std::string& path) {
  const fs::path p(path);
  std::random_device random;
  static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += digits[random() % 36];
  return (p.parent_path() / ("." + p.filename().native() + ".switch-" + suffix)).native();
}

std::string make_link_beside(const std::string& path, const std::string& target) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string temporary = fresh_name_beside(path);
    if (::symlink(target.c_str(), temporary.c_str()) == 0) return temporary;
    if (errno != EEXIST) throw Failure(temporary + ": cannot make a link: " + why());
  }
  throw Failure(path + ": cannot find a free name for its new link");
}

}  // namespace

void hard_link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    throw Failure(to + ": cannot link to " + from + ": " + why());
  }
}

void replace_with_link(const std::string& path, const std::string& target) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (fs::exists(st) && !fs::is_symlink(st)) {
    throw Failure(path + ": is not a symbolic link; it cannot be switched");
  }
  const std::string temporary = make_link_beside(path, target);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = why();
    ::unlink(temporary.c_str());
    throw Failure(path + ": cannot switch: " + reason);
  }
}

std::string exchange_folder_for_link(const std::string& path, const std::string& target) {
  const std::string temporary = make_link_beside(path, target);
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    const std::string reason = why();
    ::unlink(temporary.c_str());
    throw Failure(path + ": cannot exchange the folder for a link: " + reason);
  }
  return temporary;
}

std::string link_text(const std::string& path) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(path, ec);
  return ec ? std::string() : text.native();
}

FolderLock::FolderLock(const std::string& path, const std::string& what) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) throw Failure(path + ": cannot open the lock file: " + why());
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    const std::string reason = why();
    ::close(fd_);
    fd_ = -1;
    throw Failure(busy ? what + " is being changed by another updater-publish; try again when it has ended"
                       : path + ": cannot lock: " + reason);
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace updater::publish
