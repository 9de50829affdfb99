// What "Play" does apart from the window: the existence test of the game
// executable, the move into its folder and the start of the game. The window
// shows the dialog of a missing executable and closes itself once the game
// has started.
#pragma once

#include <string>
#include <string_view>

namespace updater {

struct LaunchOutcome {
  enum class Kind {
    Started,
    Missing,  // nothing at the path: `message` is the text of the "Error" dialog
    Failed,   // the folder or the start refused: `message` says why, the window stays
  };
  Kind kind = Kind::Failed;
  std::string message;
};

// Whether anything stands at `game_exe`: the test that enables "Play" at
// start and that "Play" makes before it starts the game. The entry itself
// counts, not what a link names: a folder or a link to nothing is an entry
// too.
bool game_entry_exists(const std::string& game_exe);

// "Game executable not found:", a line feed, and the full path.
std::string missing_game_text(std::string_view game_exe);

// What the status line shows when the game did not start: "Error: Could not
// start ", the full path, ": " and `reason`, the system's words.
std::string failed_start_text(std::string_view game_exe, std::string_view reason);

// Starts `game_exe` from its own folder, which becomes the working directory
// of this whole process (and stays so, also when the start fails). Does not
// wait for the game.
LaunchOutcome launch_game(const std::string& game_exe);

}  // namespace updater
