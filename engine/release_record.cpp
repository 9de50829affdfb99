#include "engine/release_record.hpp"

#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "engine/atomic_write.hpp"
#include "platform/file_read.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace updater {
namespace {

using Lines = std::map<std::string, std::uint64_t, std::less<>>;

// Every line of the record; the record is ours alone, so anything else in
// it is damage, which would otherwise hide a downgrade.
Lines read_record(const std::string& file) {
  Lines lines;
  std::error_code ec;
  const std::filesystem::path path = platform::path_from_utf8(file);
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return lines;
  // A record that is there but cannot be read must not pass for none.
  const std::optional<std::string> text = platform::read_regular_file(file, 1024 * 1024);
  if (!text || text->size() > 1024 * 1024) {
    throw Failure("The record of installed releases " + file + " cannot be read");
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    std::uint64_t number = 0;
    const std::string_view digits = space == std::string_view::npos ? "" : line.substr(space + 1);
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (space == 0 || digits.empty() || ec != std::errc() || at != digits.data() + digits.size()) {
      rest = "damaged";
      break;
    }
    lines[std::string(line.substr(0, space))] = number;
  }
  if (!rest.empty()) {
    throw Failure("The record of installed releases " + file +
                  " is damaged; remove it, and the next update takes the server's release as it is");
  }
  return lines;
}

}  // namespace

std::string release_record_path() {
  return platform::join_path(config().BASE_PATH, std::string(release_record_filename));
}

std::optional<std::uint64_t> recorded_release(const std::string& file, std::string_view access_key) {
  const Lines lines = read_record(file);
  const auto it = lines.find(access_key);
  if (it == lines.end()) return std::nullopt;
  return it->second;
}

void record_release(const std::string& file, std::string_view access_key, std::uint64_t release) {
  Lines lines = read_record(file);
  lines[std::string(access_key)] = release;
  std::string text;
  for (const auto& [key, number] : lines) text += key + " " + std::to_string(number) + "\n";
  try {
    _atomic_write(file, text);
  } catch (const std::system_error& e) {
    throw Failure("Cannot write the record of installed releases " + file + ": " + e.code().message());
  }
}

}  // namespace updater
