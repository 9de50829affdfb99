// Process services: the running process, the working directory, and the
// ways in which the updater starts other programs. Paths and arguments are
// UTF-8 text; the Windows side converts them to UTF-16 at the system call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace updater::platform {

// How a start went. `error` is empty on success and otherwise a short
// description in the system's words, for the caller to show or drop.
struct StartResult {
  bool started = false;
  std::string error;
};

unsigned long current_process_id() noexcept;

// The full path of the running executable file, or "" when the system
// cannot tell.
std::string current_executable_path();

// Ends the process at once with `status`, after flushing the C streams: no
// exit handler, no destructor of a static and no library's clean-up runs. On
// Windows even the ordinary quick exit runs every DLL's detach code, and
// WinHTTP's waits there for its own requests to finish.
[[noreturn]] void end_process_now(int status) noexcept;

// Lowers the calling thread's scheduling priority one step, so that the
// other threads of the process go first: by 5 (to 19 at most) on POSIX, to
// below normal on Windows. A refusal leaves the priority as it was.
void lower_thread_priority() noexcept;

// Makes `dir` the working directory of the whole process. False on failure.
bool change_working_directory(std::string_view dir) noexcept;

// The quoted form of one argument on a Windows command line: in double
// quotes when it contains a blank or a tab, unchanged otherwise.
std::string quote_command_line_argument(std::string_view argument);

// The arguments joined by single blanks, each in its quoted form.
std::string build_command_line(const std::vector<std::string>& args);

#ifdef _WIN32

// True under Wine, whose ntdll exports wine_get_version.
bool running_under_wine() noexcept;

// The shell's default action for `file`, as a double-click would do it: no
// verb, no parameters, no directory, a normally shown window.
StartResult shell_open_default(std::string_view file);

// Starts args[0] with the command line built from `args`, with a console of
// its own that has no window (so the console programs that it starts show
// none either), in a process group of its own, inheriting no handles. Does
// not wait.
StartResult start_detached(const std::vector<std::string>& args);

// The same start with the command line as it stands; the program is its
// first word.
StartResult start_detached_command_line(const std::string& command_line);

#else

// Starts `program` with `args` (not counting the program itself) in
// `working_dir` ("" keeps the current one), with this process's environment
// and standard streams. Does not wait for it, and leaves no zombie behind.
// A program that cannot be executed is reported as not started.
StartResult start_child(const std::string& program, const std::vector<std::string>& args,
                        const std::string& working_dir);

// Starts `program` in `working_dir`, with no further arguments, once every
// copy of `hold` has closed: `hold` is the write end of a pipe that this call
// makes (close-on-exec) and hands back, so a caller that keeps it open for
// the rest of its life has `program` start once it has ended. Nothing starts
// when `hold` stays open longer than `give_up_after_seconds`. Not started
// when the waiting process cannot be made.
StartResult start_once_closed(const std::string& program, const std::string& working_dir,
                              int give_up_after_seconds, int& hold);

#endif

}  // namespace updater::platform
