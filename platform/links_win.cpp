#include <windows.h>
#include <winioctl.h>

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/links.hpp"
#include "platform/reparse_data.hpp"
#include "platform/utf8.hpp"

namespace updater::platform {
namespace {

[[noreturn]] void throw_system_error(DWORD code, const std::wstring& path) {
  throw std::system_error(static_cast<int>(code), std::system_category(), utf8_from_utf16(path));
}

// Errors after which the path is taken as it stands from this component on:
// it is missing, refused, or cannot be followed. Every other error is a fault
// of the file system that the caller hears about.
bool ends_resolution(DWORD code) {
  switch (code) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_BAD_NETPATH:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_NOT_A_REPARSE_POINT:
    case ERROR_INVALID_REPARSE_DATA:
    case ERROR_REPARSE_TAG_INVALID:
      return true;
    default:
      return false;
  }
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the part that names the drive or share, without the
// separator after it: "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share".
// Zero when the path has neither.
std::size_t volume_length(std::wstring_view path) {
  std::size_t start = 0;
  bool unc = false;
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
      (path[2] == L'?' || path[2] == L'.') && is_separator(path[3])) {
    start = 4;
    if (path.size() >= 8 && (path.substr(4, 3) == L"UNC" || path.substr(4, 3) == L"unc") &&
        is_separator(path[7])) {
      start = 8;
      unc = true;
    }
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    start = 2;
    unc = true;
  }
  if (!unc) {
    if (path.size() >= start + 2 && path[start + 1] == L':') return start + 2;
    return 0;
  }
  std::size_t server_end = path.find_first_of(L"\\/", start);
  if (server_end == std::wstring_view::npos || server_end == start) return 0;
  std::size_t share_end = path.find_first_of(L"\\/", server_end + 1);
  if (share_end == std::wstring_view::npos) share_end = path.size();
  if (share_end == server_end + 1) return 0;
  return share_end;
}

// The drive or share with the separator after it, as a plain DOS path:
// the "\\?\" forms that the system gives back become "C:\" and "\\server\share\".
std::wstring plain_form(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

std::wstring full_path(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    DWORD code = ::GetLastError();
    if (ends_resolution(code)) return path;
    throw_system_error(code, path);
  }
  std::wstring out(size, L'\0');
  DWORD written = ::GetFullPathNameW(path.c_str(), size, out.data(), nullptr);
  out.resize(written);
  return out;
}

// Drops separators at the end, except the one after a drive or share.
void trim_trailing_separators(std::wstring& path) {
  std::size_t keep = volume_length(path) + 1;
  while (path.size() > keep && is_separator(path.back())) path.pop_back();
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

HANDLE open_for_attributes(const std::wstring& path, DWORD extra_flags) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr);
}

// The path at which the system finds `path` when it opens it, every link
// and junction followed, in the letter case stored on disk; nothing when it
// cannot be opened for one of the reasons that end resolution.
std::optional<std::wstring> final_path(const std::wstring& path) {
  Handle file(open_for_attributes(path, 0));
  if (!file.valid()) {
    DWORD code = ::GetLastError();
    if (ends_resolution(code)) return std::nullopt;
    throw_system_error(code, path);
  }
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(file.get(), out.data(), static_cast<DWORD>(out.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      DWORD code = ::GetLastError();
      if (ends_resolution(code)) return std::nullopt;
      throw_system_error(code, path);
    }
    if (n < out.size()) {
      out.resize(n);
      return plain_form(std::move(out));
    }
    out.resize(n + 1);
  }
}

// The reading of the data below relies on these being the system's own.
static_assert(reparse_tag_symlink == IO_REPARSE_TAG_SYMLINK);
static_assert(reparse_tag_mount_point == IO_REPARSE_TAG_MOUNT_POINT);
static_assert(symlink_flag_relative == SYMLINK_FLAG_RELATIVE);

struct LinkTarget {
  std::wstring target;
  bool relative = false;
};

// The stored target of `path` when it is a symbolic link or a junction;
// nothing when it is neither, or cannot be read for a reason that ends
// resolution.
std::optional<LinkTarget> read_link(const std::wstring& path) {
  Handle file(open_for_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file.valid()) {
    DWORD code = ::GetLastError();
    if (ends_resolution(code)) return std::nullopt;
    throw_system_error(code, path);
  }
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD returned = 0;
  if (!::DeviceIoControl(file.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
    DWORD code = ::GetLastError();
    if (ends_resolution(code)) return std::nullopt;
    throw_system_error(code, path);
  }
  std::optional<ReparseTarget> stored = parse_reparse_data(buffer.data(), returned);
  if (!stored) return std::nullopt;
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return LinkTarget{std::wstring(stored->target.begin(), stored->target.end()), stored->relative};
}

std::wstring parent_of(const std::wstring& path) {
  std::size_t root = volume_length(path);
  std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos || slash <= root) return path.substr(0, std::min(path.size(), root + 1));
  return path.substr(0, slash);
}

std::vector<std::wstring_view> components_after(std::wstring_view path, std::size_t start) {
  std::vector<std::wstring_view> parts;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// How often links are followed at most in one resolution; beyond that the
// chain counts as a loop.
constexpr int max_links_followed = 63;

// The longest path that the system opens, in UTF-16 units.
constexpr std::size_t longest_openable_path = 32767;

// Whether nothing at all, not even a link, stands at `path`: a look that
// follows no link at its end, and that the system answers with "not found"
// only when a look that follows one would get the same answer.
bool nothing_at(const std::wstring& path) {
  Handle entry(open_for_attributes(path, FILE_FLAG_OPEN_REPARSE_POINT));
  if (entry.valid()) return false;
  const DWORD code = ::GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// `probe_first`: the caller expects nothing at `path`; the first look asks
// whether anything stands there at all, and where nothing does, the two
// looks that would both fail (the one that follows links, the one that
// reads a link) are left out.
// `opened`, when given, receives the system's own path for the longest
// leading part of `path` that it opened as written, before any link was
// followed by hand: every component of it is an entry on disk, no link
// among them, in its stored letter case. It is left empty when there is no
// such part.
std::wstring resolve(std::wstring path, std::wstring* opened = nullptr, bool probe_first = false) {
  if (opened != nullptr) opened->clear();
  trim_trailing_separators(path);
  std::deque<std::wstring> tail;  // components that do not exist, in order
  if (path.size() > longest_openable_path) {
    // No leading part longer than that can exist. Its components go to the
    // tail at once rather than one look at the disk each, which for a path
    // of very many components would take time that grows with the square of
    // its length.
    const std::size_t cut = path.find_last_of(L"\\/", longest_openable_path);
    if (cut != std::wstring::npos && cut > volume_length(path)) {
      for (std::wstring_view name : components_after(path, cut + 1)) tail.emplace_back(name);
      path.resize(cut);
      trim_trailing_separators(path);
    }
  }
  std::set<std::wstring> followed;
  int links = 0;
  for (;;) {
    const bool absent = std::exchange(probe_first, false) && nothing_at(path);
    if (std::optional<std::wstring> found = absent ? std::nullopt : final_path(path)) {
      if (opened != nullptr && links == 0) *opened = *found;
      std::wstring out = std::move(*found);
      for (const std::wstring& name : tail) {
        if (!out.empty() && !is_separator(out.back())) out += L'\\';
        out += name;
      }
      return out;
    }
    // A link whose target is missing, or one on a loop, cannot be opened;
    // the first takes its stored target's place, the second is kept as it
    // is written once it is met again.
    if (!absent && links < max_links_followed && followed.insert(path).second) {
      if (std::optional<LinkTarget> link = read_link(path)) {
        ++links;
        std::wstring target = link->relative ? parent_of(path) + L"\\" + link->target : link->target;
        path = full_path(target);
        trim_trailing_separators(path);
        continue;
      }
    }
    std::wstring parent = parent_of(path);
    if (parent == path || parent.size() >= path.size()) {
      // Nothing of the path exists, not even its drive or share.
      std::wstring out = plain_form(path);
      for (const std::wstring& name : tail) {
        if (!out.empty() && !is_separator(out.back())) out += L'\\';
        out += name;
      }
      return out;
    }
    std::size_t name_start = parent.size();
    while (name_start < path.size() && is_separator(path[name_start])) ++name_start;
    tail.push_front(path.substr(name_start));
    path = std::move(parent);
  }
}

std::wstring lower_case(std::wstring_view text) {
  if (text.empty()) return {};
  int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(),
                             static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return std::wstring(text);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                  out.data(), size, nullptr, nullptr, 0);
  return out;
}

bool same_volume(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace

std::string resolve_links(std::string_view path) {
  return utf8_from_utf16(resolve(full_path(utf16_from_utf8_replacing(path))));
}

ResolvedPair resolve_links_pair(std::string_view base, std::string_view target, TargetSeen seen) {
  std::wstring full_base = full_path(utf16_from_utf8_replacing(base));
  trim_trailing_separators(full_base);
  std::wstring opened;
  std::wstring resolved_target =
      resolve(full_path(utf16_from_utf8_replacing(target)), &opened, seen == TargetSeen::Missing);
  // The usual case: the file, or the folder that is to hold a file not yet
  // there, exists, and the system's own path for it begins with the base as
  // it is written, component for component and in the same letter case.
  // Each of those components is then a folder on disk, no link, in its
  // stored letter case, and resolving the base would give it back
  // unchanged: the one open has looked at the base as well.
  const bool continues_base = !opened.empty() && opened.size() >= full_base.size() &&
                              opened.compare(0, full_base.size(), full_base) == 0 &&
                              (opened.size() == full_base.size() || is_separator(full_base.back()) ||
                               is_separator(opened[full_base.size()]));
  if (continues_base) return {utf8_from_utf16(full_base), utf8_from_utf16(resolved_target)};
  return {utf8_from_utf16(resolve(std::move(full_base))), utf8_from_utf16(resolved_target)};
}

bool lies_within(std::string_view base_text, std::string_view target_text) {
  std::wstring base = utf16_from_utf8_replacing(base_text);
  std::wstring target = utf16_from_utf8_replacing(target_text);
  std::size_t base_volume = volume_length(base);
  std::size_t target_volume = volume_length(target);
  // Paths on different drives or shares cannot be compared.
  if (base_volume == 0 || target_volume == 0) return false;
  if (!same_volume(std::wstring_view(base).substr(0, base_volume),
                   std::wstring_view(target).substr(0, target_volume))) {
    return false;
  }
  std::vector<std::wstring_view> base_parts = components_after(base, base_volume);
  std::vector<std::wstring_view> target_parts = components_after(target, target_volume);
  // Components that are written alike agree without being lower-cased;
  // both sides carry the stored letter case, so that is the common case.
  const auto same_component = [](std::wstring_view a, std::wstring_view b) {
    return a == b || lower_case(a) == lower_case(b);
  };
  std::size_t agree = 0;
  while (agree < base_parts.size() && agree < target_parts.size() &&
         same_component(base_parts[agree], target_parts[agree])) {
    ++agree;
  }
  // The agreeing run, written as the target writes it, must spell the base
  // exactly; both sides carry the stored letter case of what exists.
  std::wstring candidate = target.substr(0, target_volume) + L'\\';
  for (std::size_t i = 0; i < agree; ++i) {
    if (i > 0) candidate += L'\\';
    candidate += target_parts[i];
  }
  return candidate == base;
}

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

bool create_symbolic_link(const std::string& target, const std::string& path) {
  const std::wstring wide_path = utf16_from_utf8_or_throw(path);
  std::wstring wide_target = utf16_from_utf8_or_throw(target);
  for (wchar_t& c : wide_target) {
    if (c == L'/') c = L'\\';
  }
  // A link to a folder is a link of its own kind on Windows, chosen when it
  // is made: the target, counted from the link's folder when relative, is
  // asked which it is.
  std::wstring seen_target = wide_target;
  const bool absolute =
      volume_length(wide_target) > 0 || (!wide_target.empty() && is_separator(wide_target[0]));
  const std::size_t slash = wide_path.find_last_of(L"\\/");
  if (!absolute && slash != std::wstring::npos) seen_target = wide_path.substr(0, slash + 1) + wide_target;
  const DWORD attributes = ::GetFileAttributesW(seen_target.c_str());
  DWORD flags = 0;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  // Without the privilege to make links, Windows 10 and later still make
  // them in developer mode when asked this way; an older Windows refuses the
  // flag itself, and is asked again without it.
  bool made = ::CreateSymbolicLinkW(wide_path.c_str(), wide_target.c_str(),
                                    flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  if (!made && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    made = ::CreateSymbolicLinkW(wide_path.c_str(), wide_target.c_str(), flags) != 0;
  }
  if (made) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  throw_system_error(code, wide_path);
}

void create_hard_link(const std::string& from, const std::string& to) {
  const std::wstring wide_from = utf16_from_utf8_or_throw(from);
  const std::wstring wide_to = utf16_from_utf8_or_throw(to);
  if (!::CreateHardLinkW(wide_to.c_str(), wide_from.c_str(), nullptr))
    throw_system_error(::GetLastError(), wide_to);
}

// Windows renames one name at a time: between two renames a reader would
// meet nothing at one of the names, so the exchange is refused outright.
void exchange_entries(const std::string& /*a*/, const std::string& b) {
  throw std::system_error(ERROR_NOT_SUPPORTED, std::system_category(), b);
}

}  // namespace updater::platform
