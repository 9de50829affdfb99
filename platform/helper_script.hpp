// The self-update helper: a batch script beside the executable that waits
// for this process to end, moves the new build over the executable, starts
// it and deletes itself. It must run as a process of its own because a
// running executable's file cannot be replaced on Windows.
#pragma once

#include <string>
#include <string_view>

namespace updater::platform {

// The executable path followed by ".update_helper.bat".
std::string helper_script_path(std::string_view executable_path);

// Whether a path can stand in the script's text as it is: ASCII without a
// percent sign.
bool script_can_carry(std::string_view path);

// The script's twenty lines, each ended by CR LF, with the three values
// inserted as they stand. A path that the text cannot carry is named
// through the script's own location instead, which holds for the script at
// helper_script_path(executable_path) and the new build at the executable
// path followed by ".new": the text stays ASCII, whatever the folder.
std::string helper_script_text(std::string_view executable_path, std::string_view new_build_path,
                               unsigned long process_id);

// The helper for Wine, whose command interpreter has neither `timeout` nor a
// task list that can tell whether a process runs: the same steps in the same
// order, with at most the same hundred passes, but each pass tries the move
// itself, which fails for as long as the old process holds its executable,
// and waits a second with `ping` before the next. Once moved, the new build
// is started; either way the script deletes itself. Eighteen lines, each
// ended by CR LF, with the two paths inserted as helper_script_text inserts
// them.
std::string wine_helper_script_text(std::string_view executable_path, std::string_view new_build_path);

// Creates `path` (replacing an earlier file) and writes `text` into it. A text
// with a byte outside ASCII cannot be written: the file is left empty and
// std::runtime_error is thrown. A file that cannot be written throws
// std::system_error.
void write_ascii_file(const std::string& path, std::string_view text);

// The command line that starts the script: "cmd.exe", "/c" and the script's
// path, quoted where it holds a blank or a tab. A path that holds one of the
// characters that the command interpreter takes apart even in quotes after
// "/c" (& < > ( ) @ ^ |) stands in two pairs of quotes: the interpreter
// strips the outer pair and runs the quoted rest, where one pair alone would
// be stripped and the path cut at its first blank or split at "&".
std::string helper_command_line(std::string_view script_path);

// As long as the helper waits for this process to end: its hundred passes of
// a second.
inline constexpr int helper_give_up_seconds = 100;

// Windows: once the new build is a program for this machine (an executable
// image of this process's machine), writes the script for this process
// beside the executable (under Wine, the Wine helper) and starts "cmd.exe"
// "/c" <script> detached, without waiting; true when it was started. Throws
// when the build is not such a program, the script cannot be written or the
// command interpreter cannot be started. Elsewhere no script is
// needed: the new build, once it is a program for this system, takes the
// executable's mode and place at once, and a waiting process starts it once
// this process has ended (at most helper_give_up_seconds later); true when
// that process was made. Throws when the build is not such a program, or it
// cannot be moved into place, or nothing can wait for it.
bool start_self_update_helper(const std::string& executable_path, const std::string& new_build_path);

}  // namespace updater::platform
