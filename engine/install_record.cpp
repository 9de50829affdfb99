#include "engine/install_record.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "config/json_document.hpp"
#include "engine/atomic_write_platform.hpp"
#include "engine/manifest_entry.hpp"
#include "platform/file_read.hpp"
#include "platform/paths.hpp"

namespace updater {
namespace {

constexpr int record_format = 1;

std::string beside_settings(std::string_view name) {
  return platform::normalize_path(platform::join_path(config().BASE_PATH, name));
}

}  // namespace

std::string install_record_path() { return beside_settings(install_record_filename); }

std::string folder_lock_path() { return beside_settings(folder_lock_filename); }

std::string install_record_text(const InstallRecord& record) {
  // Put together member by member: an ordered object looks for each new
  // name among those before it, which for a manifest of many thousand
  // files would take time that grows with the square of their number.
  std::string text = "{\"format\":" + std::to_string(record_format) + ",\"files\":{";
  const auto append_string = [&text](const std::string& value) {
    // A name that is not well-formed UTF-8 cannot come from a manifest,
    // which is JSON text; should one come all the same, it is written
    // replaced rather than failing the run that keeps the record.
    text += ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  bool first = true;
  for (const RecordedFile& file : record.files) {
    if (!std::exchange(first, false)) text += ',';
    append_string(file.path);
    text += ':';
    append_string(file.digest);
  }
  text += "}}\n";
  return text;
}

std::optional<InstallRecord> parse_install_record(std::string_view text) {
  ordered_json document;
  try {
    document = parse_json_keeping_order(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const auto format = document.find("format");
  if (format == document.end() || !format->is_number_integer() || *format != record_format)
    return std::nullopt;
  const auto files = document.find("files");
  if (files == document.end() || !files->is_object()) return std::nullopt;
  InstallRecord record;
  record.files.reserve(files->size());
  for (const auto& [path, digest] : files->items()) {
    if (!digest.is_string() || !is_digest_text(digest.get_ref<const std::string&>())) return std::nullopt;
    record.files.push_back({path, digest.get<std::string>()});
  }
  return record;
}

std::optional<InstallRecord> read_install_record(const std::string& path) {
  const std::optional<std::string> text = platform::read_regular_file(path);
  if (!text) return std::nullopt;
  return parse_install_record(*text);
}

void write_install_record(const std::string& path, const InstallRecord& record) {
  const std::string text = install_record_text(record);
  std::string temp_path;
  std::optional<detail::NewFile> file;
  for (int attempt = 0; attempt < detail::temporary_name_attempts && !file; ++attempt) {
#ifdef _WIN32
    temp_path = detail::temporary_path_windows(path, detail::temporary_name(detail::random_bytes));
#else
    temp_path = detail::temporary_path_posix(path, detail::temporary_name(detail::random_bytes));
#endif
    file = detail::create_exclusive(temp_path);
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
    detail::remove_file_quietly(temp_path);
    throw;
  }
}

}  // namespace updater
