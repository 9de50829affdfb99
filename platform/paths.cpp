#include "platform/paths.hpp"

#include <vector>

namespace updater::platform {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The leading part of a Windows path that names its drive or share
// ("C:", "\\server\share"), and whether a separator follows it.
struct WindowsPrefix {
  std::string_view drive;
  bool rooted = false;
  std::string_view rest;
};

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

WindowsPrefix split_windows_prefix(std::string_view path) {
  WindowsPrefix out;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    out.drive = path.substr(0, 2);
    path.remove_prefix(2);
  } else if (path.size() >= 2 && is_windows_separator(path[0]) && is_windows_separator(path[1])) {
    // A share: two separators, a server name, a separator and a share name.
    std::size_t server_end = path.find_first_of("\\/", 2);
    if (server_end != std::string_view::npos && server_end > 2) {
      std::size_t share_end = path.find_first_of("\\/", server_end + 1);
      if (share_end == std::string_view::npos) share_end = path.size();
      if (share_end > server_end + 1) {
        out.drive = path.substr(0, share_end);
        path.remove_prefix(share_end);
      }
    }
  }
  out.rooted = !path.empty() && is_windows_separator(path[0]);
  out.rest = path;
  return out;
}

// Splits at every separator in `separators`, dropping empty and "." parts and
// applying "..": it removes the part before it, and stays at the front of a
// relative path (a rooted path has nothing above its root).
std::vector<std::string_view> clean_components(std::string_view rest, std::string_view separators,
                                               bool rooted) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of(separators, start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::string join_components(std::string prefix, const std::vector<std::string_view>& parts, char sep) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) prefix += sep;
    prefix += parts[i];
  }
  return prefix;
}

}  // namespace

std::string normalize_path_posix(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string result = join_components(rooted ? "/" : "", clean_components(path, "/", rooted), '/');
  return result.empty() ? "." : result;
}

std::string normalize_path_windows(std::string_view path) {
  if (path.empty()) return ".";
  const WindowsPrefix prefix = split_windows_prefix(path);
  std::string head(prefix.drive);
  for (char& c : head) {
    if (c == '/') c = '\\';
  }
  if (prefix.rooted) head += '\\';
  std::string result = join_components(head, clean_components(prefix.rest, "\\/", prefix.rooted), '\\');
  return result.empty() ? "." : result;
}

std::string normalize_path(std::string_view path) {
#ifdef _WIN32
  return normalize_path_windows(path);
#else
  return normalize_path_posix(path);
#endif
}

std::string join_path_posix(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string result(base);
  if (!result.empty() && result.back() != '/') result += '/';
  result += part;
  return result;
}

std::string join_path_windows(std::string_view base, std::string_view part) {
  const WindowsPrefix part_prefix = split_windows_prefix(part);
  if (!part_prefix.drive.empty()) return std::string(part);
  if (part_prefix.rooted) return std::string(split_windows_prefix(base).drive) + std::string(part);
  std::string result(base);
  if (!result.empty() && !is_windows_separator(result.back()) &&
      !(result.size() == 2 && result[1] == ':' && is_ascii_letter(result[0]))) {
    result += '\\';
  }
  result += part;
  return result;
}

std::string join_path(std::string_view base, std::string_view part) {
#ifdef _WIN32
  return join_path_windows(base, part);
#else
  return join_path_posix(base, part);
#endif
}

namespace {

std::size_t last_separator(std::string_view path) {
#ifdef _WIN32
  return path.find_last_of("\\/");
#else
  return path.find_last_of('/');
#endif
}

}  // namespace

namespace {

// The folder part of `rest`, which follows a drive or share (or nothing):
// up to its last separator, less the separators before the last component,
// unless nothing but separators is left, which is the root.
std::string_view folder_part(std::string_view rest, std::string_view separators) {
  const std::size_t pos = rest.find_last_of(separators);
  if (pos == std::string_view::npos) return {};
  std::string_view head = rest.substr(0, pos + 1);
  const std::size_t last_kept = head.find_last_not_of(separators);
  return last_kept == std::string_view::npos ? head : head.substr(0, last_kept + 1);
}

}  // namespace

std::string parent_path_posix(std::string_view path) { return std::string(folder_part(path, "/")); }

std::string parent_path_windows(std::string_view path) {
  const WindowsPrefix prefix = split_windows_prefix(path);
  return std::string(prefix.drive) + std::string(folder_part(prefix.rest, "\\/"));
}

std::string parent_path(std::string_view path) {
#ifdef _WIN32
  return parent_path_windows(path);
#else
  return parent_path_posix(path);
#endif
}

std::string file_name(std::string_view path) {
  const std::size_t pos = last_separator(path);
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace updater::platform
