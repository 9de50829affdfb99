#include "tools/publish/site_links.hpp"

#include <filesystem>
#include <random>
#include <system_error>

#include "config/failure.hpp"
#include "platform/links.hpp"
#include "platform/new_file.hpp"

namespace fs = std::filesystem;

namespace updater::publish {
namespace {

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
    try {
      if (platform::create_symbolic_link(target, temporary)) return temporary;
    } catch (const std::system_error& e) {
      throw Failure(temporary + ": cannot make a link: " + e.code().message());
    }
  }
  throw Failure(path + ": cannot find a free name for its new link");
}

}  // namespace

void hard_link(const std::string& from, const std::string& to) {
  try {
    platform::create_hard_link(from, to);
  } catch (const std::system_error& e) {
    throw Failure(to + ": cannot link to " + from + ": " + e.code().message());
  }
}

void replace_with_link(const std::string& path, const std::string& target) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (fs::exists(st) && !fs::is_symlink(st)) {
    throw Failure(path + ": is not a symbolic link; it cannot be switched");
  }
  const std::string temporary = make_link_beside(path, target);
  platform::rename_replacing(temporary, path, ec);
  if (ec) {
    platform::remove_file_quietly(temporary);
    throw Failure(path + ": cannot switch: " + ec.message());
  }
}

std::string exchange_folder_for_link(const std::string& path, const std::string& target) {
  const std::string temporary = make_link_beside(path, target);
  try {
    platform::exchange_entries(temporary, path);
  } catch (const std::system_error& e) {
    platform::remove_file_quietly(temporary);
    throw Failure(path + ": cannot exchange the folder for a link: " + e.code().message());
  }
  return temporary;
}

std::string link_text(const std::string& path) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(path, ec);
  return ec ? std::string() : text.native();
}

FolderLock::FolderLock(const std::string& path, const std::string& what) {
  try {
    lock_ = platform::FolderLock::try_lock(path);
  } catch (const std::system_error& e) {
    throw Failure(path + ": cannot lock: " + e.code().message());
  }
  if (!lock_)
    throw Failure(what + " is being changed by another updater-publish; try again when it has ended");
}

}  // namespace updater::publish
