// The record of installed files: what the game manifest of the last
// successful run listed, each file with its digest. It lies beside the
// settings file and is what a later run compares its own manifest with to
// find the files that a release removed.
//
// On disk it is a JSON object, written by write_install_record alone:
//
//   {"format":1,"files":{"data/a.pak":"0cc175b9c0f1b6a831c399e269772661",...}}
//
// "files" holds the manifest paths in manifest order. A reader ignores other
// members; a record whose "format" it does not know counts as no record.
// Other state of the updater goes into files of its own beside this one, so
// that a record is always replaced whole and nothing else rides on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct RecordedFile {
  std::string path;    // the manifest path, as the manifest spells it
  std::string digest;  // the entry's `hash`: 32 lowercase hexadecimal digits
  bool operator==(const RecordedFile&) const = default;
};

struct InstallRecord {
  std::vector<RecordedFile> files;
  bool operator==(const InstallRecord&) const = default;
};

// A run's listing of its manifest as it goes into the record: views of the
// paths and digests that the manifest itself holds for the whole run, so
// that a manifest of many files is not held twice.
struct ListedFile {
  std::string_view path;
  std::string_view digest;
  bool operator==(const ListedFile&) const = default;
};
using Listing = std::vector<ListedFile>;

// Views of the files of `record`, which must outlive them.
Listing listing_of(const InstallRecord& record);

// Whether `record` lists exactly the files of `listing`, in its order.
bool lists_the_same(const InstallRecord& record, const Listing& listing);

// The name of the record, and of the lock file that one run at a time holds
// on the installation folder (engine/update_run.cpp), both beside the
// settings file.
inline constexpr std::string_view install_record_filename = "updater-record.json";
inline constexpr std::string_view folder_lock_filename = "updater.lock";

// Both in the folder of the settings file: BASE_PATH (config().BASE_PATH).
std::string install_record_path();
std::string folder_lock_path();

// The record's text, and the record that a text holds: nothing for a text
// that is not one (not JSON, not an object, no "files" object, a format other
// than 1, a value that is not a digest). A record that cannot be read is
// never trusted to remove anything.
std::string install_record_text(const Listing& listing);
std::string install_record_text(const InstallRecord& record);
std::optional<InstallRecord> parse_install_record(std::string_view text);

// The record at `path`; nothing when there is none there or it is no record.
// Never throws for a reason of the file system.
std::optional<InstallRecord> read_install_record(const std::string& path);

// Replaces the record at `path` whole: the text goes to a fresh temporary
// file in the same folder, reaches the disk, and is then renamed over the
// record in one step, so that a process killed at any moment leaves either
// the old record or the new one. Throws std::system_error when it cannot be
// written; the old record then stays as it was.
void write_install_record(const std::string& path, const Listing& listing);
void write_install_record(const std::string& path, const InstallRecord& record);

}  // namespace updater
