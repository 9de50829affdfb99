#include "ui/game_launch.hpp"

#include <filesystem>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace updater {

bool game_entry_exists(const std::string& game_exe) {
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::symlink_status(platform::path_from_utf8(game_exe), error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

std::string missing_game_text(std::string_view game_exe) {
  std::string text = "Game executable not found:\n";
  text += game_exe;
  return text;
}

std::string failed_start_text(std::string_view game_exe, std::string_view reason) {
  std::string text = "Error: Could not start ";
  text += game_exe;
  text += ": ";
  text += reason;
  return text;
}

LaunchOutcome launch_game(const std::string& game_exe) {
  // Any entry counts, a folder included: what it is shows when it starts.
  if (!game_entry_exists(game_exe)) return {LaunchOutcome::Kind::Missing, missing_game_text(game_exe)};

  const std::string folder = platform::parent_path(game_exe);
  const std::string name = platform::file_name(game_exe);
  if (!platform::change_working_directory(folder)) {
    return {LaunchOutcome::Kind::Failed, "cannot enter the game folder " + folder};
  }
#ifdef _WIN32
  // The shell's default action, as a double-click in the file manager would
  // start it; the name is relative to the folder just entered.
  const platform::StartResult result = platform::shell_open_default(name);
#else
  const platform::StartResult result =
      platform::start_child(std::string(".") + platform::native_separator + name, {}, {});
#endif
  if (!result.started) return {LaunchOutcome::Kind::Failed, result.error};
  return {LaunchOutcome::Kind::Started, {}};
}

}  // namespace updater
