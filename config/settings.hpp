// The settings file: the client-version name that the player last selected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct Settings {
  std::string client;
};

// Never fails: anything unusable gives DEFAULT_CLIENT. A missing file is
// created holding DEFAULT_CLIENT; an existing file is never written here.
Settings load_settings();

// Rewrites SETTINGS_FILE in place. Never fails and never reports.
void save_settings(const Settings& settings);

// The three lines of the file, with this system's line end.
std::string settings_file_text(const Settings& settings);

// Key "client" of section "updater", expanded; nothing when the bytes are
// not UTF-8, cannot be parsed, lack the key or hold an unreadable value.
// Whether the name is a known client version is the caller's question.
std::optional<std::string> read_client_setting(std::string_view file_bytes);

}  // namespace updater
