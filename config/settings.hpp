// The settings file: the client-version name that the player last selected.
#pragma once

#include <string>

namespace updater {

struct Settings {
  std::string client;
};

// Never fails: anything unusable gives DEFAULT_CLIENT. A missing file is
// created holding DEFAULT_CLIENT; an existing file is never written here.
Settings load_settings();

// Rewrites SETTINGS_FILE in place. Never fails and never reports.
void save_settings(const Settings& settings);

}  // namespace updater
