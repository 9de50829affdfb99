// A whole file read by a test, through the platform's reader: a regular file
// only, links followed, its path given as a std::filesystem::path (made from
// UTF-8 text with platform::path_from_utf8 where a test holds the name as
// text).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/file_read.hpp"
#include "platform/utf8.hpp"

namespace updater::test {

// The whole content of the regular file at `path`; throws
// std::runtime_error naming the path when there is none there or it cannot
// be read.
inline std::string read_file(const std::filesystem::path& path) {
  const std::string name = platform::utf8_from_path(path);
  std::optional<std::string> contents = platform::read_regular_file(name);
  if (!contents) throw std::runtime_error("cannot read " + name);
  return std::move(*contents);
}

// The same, or nothing when there is no readable file (yet): for a log that
// a server writes only once something happens.
inline std::optional<std::string> read_file_if_any(const std::filesystem::path& path) {
  return platform::read_regular_file(platform::utf8_from_path(path));
}

}  // namespace updater::test
