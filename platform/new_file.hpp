// The file primitives that an install is built from: a file created only
// where nothing of its name exists, written and flushed through its handle,
// the rename that replaces a file in one step, and removal. POSIX in
// new_file_posix.cpp, Windows in new_file_win.cpp. Every failure is a
// std::system_error with the platform's own error code and description,
// naming the path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace updater::platform {

// A file opened for writing by create_exclusive; closed by close() or, when
// dropped unclosed, by the destructor (which ignores failures).
class NewFile {
 public:
  NewFile() = default;
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of `data`, or throws.
  void write_all(std::string_view data);
  // Waits until what was written is on the disk, or throws.
  void flush_to_disk();
  // Closes the file and reports a failure of the close itself.
  void close();

 private:
  friend std::optional<NewFile> create_exclusive(const std::string& path);
#ifndef _WIN32
  friend std::optional<NewFile> create_exclusive(const std::string& path, unsigned mode);
#endif
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string path_;  // named in the failures
};

// Creates `path` (UTF-8) only when nothing of that name exists, a link
// included; an existing entry is never opened or followed. Nothing when the
// name is taken; any other failure throws. On POSIX the mode is 0600 (less
// the file-creation mask).
std::optional<NewFile> create_exclusive(const std::string& path);

// Renames `from` to `to` in one step, replacing a file at `to`.
void rename_replacing(const std::string& from, const std::string& to);

// The same rename, of a file or a folder, with a failure given in `error`
// (cleared on success) rather than thrown, so that the caller can tell a
// missing `from` (std::errc::no_such_file_or_directory) from the rest. POSIX
// also replaces an empty folder at `to`; Windows never replaces a folder.
void rename_replacing(const std::string& from, const std::string& to, std::error_code& error) noexcept;

// Removes the file at `path`; a failure is ignored.
void remove_file_quietly(const std::string& path) noexcept;

#ifndef _WIN32
// File modes exist on POSIX only; on Windows a file takes the access rules
// of its folder.

// create_exclusive with the permission bits `mode` (less the file-creation
// mask) in place of 0600, for a file that others are to read.
std::optional<NewFile> create_exclusive(const std::string& path, unsigned mode);

// The process's file-creation mask.
unsigned file_creation_mask();

// The permission bits (07777) of the regular file at `path`, the entry
// itself and not what a link names; nothing when there is none.
std::optional<unsigned> regular_file_mode(const std::string& path);

// Gives the file at `path` the permission bits `mode`, or throws.
void set_file_mode(const std::string& path, unsigned mode);

// Whether the folders `a` and `b` are one folder, seen by identity rather
// than spelling ("" is the current folder); false when either is missing.
bool same_folder(const std::string& a, const std::string& b);
#endif

}  // namespace updater::platform
