#include "engine/install_record.hpp"

#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "engine/atomic_write_detail.hpp"
#include "engine/manifest_entry.hpp"
#include "platform/file_read.hpp"
#include "platform/new_file.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"

namespace updater {
namespace {

constexpr int record_format = 1;

std::string beside_settings(std::string_view name) {
  return platform::normalize_path(platform::join_path(config().BASE_PATH, name));
}

// Reads a record's text as it goes, holding nothing but the files: a
// document tree of a record of many thousand files would take several times
// their size in memory and most of the time. Any fault ends the reading.
class RecordReader {
 public:
  std::optional<InstallRecord> result() {
    if (!format_ok_ || !files_seen_) return std::nullopt;
    return std::move(record_);
  }

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(std::int64_t n) { return integer(n == record_format); }
  bool number_unsigned(std::uint64_t n) { return integer(n == static_cast<std::uint64_t>(record_format)); }
  bool number_float(double, const std::string&) { return value(); }
  bool binary(ordered_json::binary_t&) { return value(); }

  bool string(std::string& text) {
    if (in_files()) {
      if (!is_digest_text(text)) return false;
      record_.files.push_back({std::move(path_), std::move(text)});
      return true;
    }
    return value();
  }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (in_files()) return false;
    if (depth_ == 1 && member_ == Member::Files) {
      if (files_seen_) return false;
      files_seen_ = true;
      record_.files.clear();
    } else if (!value()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0 || in_files() || !value()) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(std::string& name) {
    if (depth_ == 1) {
      member_ = name == "format" ? Member::Format : name == "files" ? Member::Files : Member::Other;
    } else if (in_files()) {
      path_ = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Member { Format, Files, Other };

  bool in_files() const { return depth_ == 2 && member_ == Member::Files; }

  // Any value but the format's number and the files' digests: only other
  // members may hold one; "format" and "files" must not.
  bool value() {
    if (depth_ == 0 || in_files()) return false;
    if (depth_ == 1 && member_ != Member::Other) return false;
    return true;
  }

  bool integer(bool is_record_format) {
    if (depth_ == 1 && member_ == Member::Format) {
      format_ok_ = is_record_format;
      return is_record_format;
    }
    return value();
  }

  InstallRecord record_;
  std::string path_;
  int depth_ = 0;
  Member member_ = Member::Other;
  bool format_ok_ = false;
  bool files_seen_ = false;
};

}  // namespace

std::string install_record_path() { return beside_settings(install_record_filename); }

std::string folder_lock_path() { return beside_settings(folder_lock_filename); }

Listing listing_of(const InstallRecord& record) {
  Listing listing;
  listing.reserve(record.files.size());
  for (const RecordedFile& file : record.files) listing.push_back({file.path, file.digest});
  return listing;
}

bool lists_the_same(const InstallRecord& record, const Listing& listing) {
  if (record.files.size() != listing.size()) return false;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (record.files[i].path != listing[i].path || record.files[i].digest != listing[i].digest) return false;
  }
  return true;
}

std::string install_record_text(const Listing& listing) {
  // Put together member by member: an ordered object looks for each new
  // name among those before it, which for a manifest of many thousand
  // files would take time that grows with the square of their number.
  std::string text = "{\"format\":" + std::to_string(record_format) + ",\"files\":{";
  const auto append_string = [&text](std::string_view value) {
    // A name that is not well-formed UTF-8 cannot come from a manifest,
    // which is JSON text; should one come all the same, it is written
    // replaced rather than failing the run that keeps the record.
    text += ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  bool first = true;
  for (const ListedFile& file : listing) {
    if (!std::exchange(first, false)) text += ',';
    append_string(file.path);
    text += ':';
    append_string(file.digest);
  }
  text += "}}\n";
  return text;
}

std::string install_record_text(const InstallRecord& record) {
  return install_record_text(listing_of(record));
}

std::optional<InstallRecord> parse_install_record(std::string_view text) {
  RecordReader reader;
  if (!ordered_json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.result();
}

std::optional<InstallRecord> read_install_record(const std::string& path) {
  const std::optional<std::string> text = platform::read_regular_file(path);
  if (!text) return std::nullopt;
  return parse_install_record(*text);
}

void write_install_record(const std::string& path, const InstallRecord& record) {
  write_install_record(path, listing_of(record));
}

void write_install_record(const std::string& path, const Listing& listing) {
  const std::string text = install_record_text(listing);
  std::string temp_path;
  std::optional<platform::NewFile> file;
  for (int attempt = 0; attempt < detail::temporary_name_attempts && !file; ++attempt) {
#ifdef _WIN32
    temp_path = detail::temporary_path_windows(path, detail::temporary_name(platform::random_bytes));
#else
    temp_path = detail::temporary_path_posix(path, detail::temporary_name(platform::random_bytes));
#endif
    file = platform::create_exclusive(temp_path);
  }
  if (!file)
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "no fresh temporary name for " + path);
  try {
    file->write_all(text);
    // On the disk before the rename: after a crash of the whole system the
    // name then holds either record whole, never a record that the rename
    // reached before its data did.
    file->flush_to_disk();
    file->close();
    detail::replace_file(temp_path, path);
  } catch (...) {
    file.reset();
    platform::remove_file_quietly(temp_path);
    throw;
  }
}

}  // namespace updater
