#include "config/settings.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "config/config.hpp"
#include "config/ini.hpp"
#include "platform/file_read.hpp"
#include "platform/utf8.hpp"

namespace updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view line_end =
#ifdef _WIN32
    "\r\n";
#else
    "\n";
#endif

// Only a regular file is read or written: opening a named pipe or a device
// would block the start, or the selector, until some other program answers.
bool is_special_entry(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return fs::exists(status) && !fs::is_regular_file(status);
}

bool is_client_name(const std::string& name) {
  return find_access_key(config().CLIENT_KEYS, name).has_value();
}

}  // namespace

std::string settings_file_text(const Settings& settings) {
  std::string text = "[updater]";
  text += line_end;
  text += "client = ";
  text += settings.client;
  text += line_end;
  text += line_end;
  return text;
}

std::optional<std::string> read_client_setting(std::string_view file_bytes) {
  const auto document = ini::Document::parse(file_bytes);
  if (!document) return std::nullopt;
  const ini::Lookup client = document->value("updater", "client");
  if (client.status != ini::Lookup::Status::Found) return std::nullopt;
  return client.value;
}

Settings load_settings() {
  Settings settings{config().DEFAULT_CLIENT};
  try {
    const fs::path path = platform::path_from_utf8(config().SETTINGS_FILE);
    std::error_code error;
    // Any entry of that name counts, a folder included: it is never written
    // over at start.
    const bool present = fs::exists(fs::symlink_status(path, error)) || fs::exists(path, error);
    if (!present) {
      save_settings(settings);
      return settings;
    }
    const auto bytes = platform::read_regular_file(config().SETTINGS_FILE);
    if (!bytes) return settings;
    const auto client = read_client_setting(*bytes);
    if (client && is_client_name(*client)) settings.client = *client;
  } catch (...) {
    // Whatever goes wrong, the start goes on with the default.
  }
  return settings;
}

void save_settings(const Settings& settings) {
  try {
    const std::string text = settings_file_text(settings);
    const fs::path path = platform::path_from_utf8(config().SETTINGS_FILE);
    if (is_special_entry(path)) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
  } catch (...) {
    // A failed save is silent: the choice lasts until the program ends.
  }
}

}  // namespace updater
