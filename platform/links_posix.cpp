#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/links.hpp"
#include "platform/paths.hpp"

namespace updater::platform {
namespace {

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string child_of(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Links met on the way: nothing while their target is being resolved (so
// meeting one again means a loop), their resolved target afterwards.
using SeenLinks = std::map<std::string, std::optional<std::string>>;

struct Walk {
  std::string path;      // resolved so far
  bool complete = true;  // false once resolution ended early
};

// Appends in place: a path that a document names may have a great many
// components, and copying the path for each would take time that grows with
// the square of its length.
void append_rest(std::string& path, const std::vector<std::string>& parts, std::size_t from) {
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (path.empty() || path.back() != '/') path += '/';
    path += parts[i];
  }
}

// Follows `rest` from the resolved folder `start`. Where resolution ends
// (an error, or a loop), what remains is appended unresolved.
Walk walk(std::string start, std::string_view rest, SeenLinks& seen) {
  if (!rest.empty() && rest.front() == '/') start.assign(1, '/');
  std::vector<std::string> parts = split_components(rest);
  Walk out{std::move(start), true};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (name == ".") continue;
    if (name == "..") {
      out.path = parent_of(out.path);
      continue;
    }
    std::string next = child_of(out.path, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Missing, refused or otherwise unreadable: the longest existing part
      // ends here.
      out.path = std::move(next);
      append_rest(out.path, parts, i + 1);
      out.complete = false;
      return out;
    }
    if (!S_ISLNK(st.st_mode)) {
      out.path = std::move(next);
      continue;
    }
    auto known = seen.find(next);
    if (known != seen.end()) {
      if (known->second) {
        out.path = *known->second;
        continue;
      }
      // A loop: stop following links where it is met.
      out.path = std::move(next);
      append_rest(out.path, parts, i + 1);
      out.complete = false;
      return out;
    }
    std::optional<std::string> target = read_link(next);
    if (!target) {
      out.path = std::move(next);
      append_rest(out.path, parts, i + 1);
      out.complete = false;
      return out;
    }
    seen[next] = std::nullopt;
    // A relative target counts from the link's own folder, which is the
    // resolved path so far. A dangling target is taken as it is written.
    Walk inner = walk(out.path, *target, seen);
    if (!inner.complete) {
      out.path = std::move(inner.path);
      append_rest(out.path, parts, i + 1);
      out.complete = false;
      return out;
    }
    seen[next] = inner.path;
    out.path = std::move(inner.path);
  }
  return out;
}

std::string absolute_form(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::string(path);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return child_of(cwd, path);
}

// Whether `path` is absolute and written as the walk writes what it
// resolves: no empty component, no "." or "..", no closing "/", no zero byte.
bool in_walk_form(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// Whether every component of `path` exists and none is a symbolic link, as
// the system finds when it follows the path: one call in place of one per
// component. Without the call (an older system, or one that refuses it), and
// wherever the system's answer is anything but yes, the walk decides.
bool exists_without_links(const std::string& path) {
#if defined(__linux__) && defined(SYS_openat2)
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  if (errno == ENOSYS) unavailable.store(true, std::memory_order_relaxed);
  return false;
#else
  (void)path;
  return false;
#endif
}

}  // namespace

std::string resolve_links(std::string_view path) {
  SeenLinks seen;
  Walk result = walk("/", absolute_form(path), seen);
  // Components appended after resolution ended may still hold "..": a folder
  // that does not exist yet is no link, so its ".." is its lexical parent
  // once it is created.
  return normalize_path_posix(result.path);
}

ResolvedPair resolve_links_pair(std::string_view base, std::string_view target, TargetSeen) {
  const std::string absolute_base = absolute_form(base);
  const std::string absolute_target = absolute_form(target);
  const bool continues_base = absolute_target.size() > absolute_base.size() &&
                              absolute_target.compare(0, absolute_base.size(), absolute_base) == 0 &&
                              (absolute_base.back() == '/' || absolute_target[absolute_base.size()] == '/');
  if (!continues_base) return {resolve_links(base), resolve_links(target)};

  // The usual case: a file of the installation, no link on the way. The walk
  // would meet each component as it stands and give both paths unchanged.
  if (in_walk_form(absolute_base) && in_walk_form(absolute_target) && exists_without_links(absolute_target)) {
    return {absolute_base, absolute_target};
  }

  // The walk along the target passes through the same states as the walk
  // along the base until the base's components are used up; it then goes
  // on from there with the remaining components and the links seen so far.
  SeenLinks seen;
  const Walk along_base = walk("/", absolute_base, seen);
  ResolvedPair resolved;
  resolved.base = normalize_path_posix(along_base.path);
  std::string_view rest = std::string_view(absolute_target).substr(absolute_base.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (along_base.complete) {
    resolved.target = normalize_path_posix(walk(along_base.path, rest, seen).path);
  } else {
    // Resolution ended inside the base; the rest stands as it is written.
    std::string path = along_base.path;
    append_rest(path, split_components(rest), 0);
    resolved.target = normalize_path_posix(path);
  }
  return resolved;
}

namespace {

// The component of `path` that begins at or after `at`, empty ones skipped;
// `at` moves past it. Empty when there is none left.
std::string_view next_component(std::string_view path, std::size_t& at) {
  while (at < path.size() && path[at] == '/') ++at;
  const std::size_t start = at;
  while (at < path.size() && path[at] != '/') ++at;
  return path.substr(start, at - start);
}

}  // namespace

bool lies_within(std::string_view base, std::string_view target) {
  // Component by component, in place: this runs for every path of a
  // manifest.
  std::size_t in_base = 0;
  std::size_t in_target = 0;
  for (;;) {
    const std::string_view part = next_component(base, in_base);
    if (part.empty()) return true;
    if (next_component(target, in_target) != part) return false;
  }
}

bool create_symbolic_link(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  throw std::system_error(errno, std::system_category(), path);
}

void create_hard_link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) throw std::system_error(errno, std::system_category(), to);
}

void exchange_entries(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    throw std::system_error(errno, std::system_category(), b);
  }
}

}  // namespace updater::platform
