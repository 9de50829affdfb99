// The names and numbers that a client folder is laid out by, shared by every
// command of the publisher and by the updater that reads what it writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/deployment_rules.hpp"

namespace updater::publish {

// The names of a client folder's documents and of the settings file that the
// updater keeps beside itself. A deployment file may rename each of them, and
// the updater built with it fetches those names; unless a command is given
// that file (--deployment), they are the table of members' defaults, which
// are also the updater's built-in ones.
struct DocumentNames {
  std::string manifest = deployment_rules::default_manifest_filename;
  std::string compressed_suffix = deployment_rules::default_compressed_suffix;
  std::string settings = deployment_rules::default_settings_filename;
  std::string updater_manifest = deployment_rules::default_updater_manifest_filename;
};

namespace layout_names {

// The names of this run, with the signatures' names beside them.
struct Current {
  DocumentNames given;
  std::string manifest_signature = given.manifest + ".sig";
  std::string updater_manifest_signature = given.updater_manifest + ".sig";
};
inline Current current;

}  // namespace layout_names

// Makes `names` the names of this run. A command calls it once, before it
// reads or writes a client folder and before it starts a thread; every
// reader below sees them from then on.
inline void use_document_names(const DocumentNames& names) {
  layout_names::current = layout_names::Current{names};
}

inline const DocumentNames& document_names() { return layout_names::current.given; }

// The signed documents at the root of a client folder.
inline const std::string& manifest_name = layout_names::current.given.manifest;
inline const std::string& manifest_signature_name = layout_names::current.manifest_signature;
inline const std::string& updater_manifest_name = layout_names::current.given.updater_manifest;
inline const std::string& updater_manifest_signature_name = layout_names::current.updater_manifest_signature;

// A game file's compressed copy lies at its path followed by this.
inline const std::string& compressed_suffix = layout_names::current.given.compressed_suffix;

// The settings file that the updater writes beside itself after every choice.
inline const std::string& settings_filename = layout_names::current.given.settings;

inline std::string compressed_path(std::string_view path) { return std::string(path) + compressed_suffix; }

// The updater's MAX_DECOMPRESSED_SIZE unless the deployment sets another:
// the largest file it downloads.
inline constexpr std::uint64_t default_max_file_size =
    static_cast<std::uint64_t>(deployment_rules::default_max_decompressed_size_mb) << 20;

// A file larger than this is a large file: its compressed copy is made on
// every thread at once, and a release checks it as it is staged.
inline constexpr std::uint64_t large_file_size = std::uint64_t{4} << 20;

}  // namespace updater::publish
