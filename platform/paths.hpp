// Lexical path rules of both systems: normalisation, joining and splitting.
// Pure functions of text, usable on every host, so that the Windows rules are
// tested on POSIX and the other way round. Paths are UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace updater::platform {

inline constexpr char native_separator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

// Runs of separators collapse into one; "." components are dropped; ".."
// removes the component before it, and remains where nothing precedes it in
// a relative path; a trailing separator is dropped; an empty path becomes ".".
// The Windows form first turns every "/" into "\"; the POSIX form leaves
// backslashes alone.
std::string normalize_path_posix(std::string_view path);
std::string normalize_path_windows(std::string_view path);
std::string normalize_path(std::string_view path);

// Joins `part` to `base`: a relative part is appended after a separator, an
// absolute part stands for itself. On Windows a part with a drive letter
// replaces the base, and a part that begins with a separator keeps only the
// base's drive. The result is not normalised.
std::string join_path_posix(std::string_view base, std::string_view part);
std::string join_path_windows(std::string_view base, std::string_view part);
std::string join_path(std::string_view base, std::string_view part);

// The path less its last component ("" when there is no folder part), and
// the last component, by the native rules. A root keeps its separator ("/",
// "C:\"); separators before the last component are dropped.
std::string parent_path_posix(std::string_view path);
std::string parent_path_windows(std::string_view path);
std::string parent_path(std::string_view path);
std::string file_name(std::string_view path);

}  // namespace updater::platform
