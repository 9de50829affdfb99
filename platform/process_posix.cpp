#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/process.hpp"
#include "platform/system_error.hpp"

namespace updater::platform {

void end_process_now(int status) noexcept {
  std::fflush(nullptr);
  std::_Exit(status);
}

unsigned long current_process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

std::string current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

bool change_working_directory(std::string_view dir) noexcept {
  try {
    return ::chdir(std::string(dir).c_str()) == 0;
  } catch (...) {
    return false;
  }
}

namespace {

void close_quietly(int fd) noexcept {
  while (::close(fd) != 0 && errno == EINTR) {
  }
}

// Only async-signal-safe calls from here on: the updater has other threads,
// and after fork() the child holds only a copy of this one.
[[noreturn]] void exec_grandchild(const char* program, char* const argv[], const char* dir,
                                  int report_fd) noexcept {
  int failure = 0;
  if (dir != nullptr && ::chdir(dir) != 0) {
    failure = errno;
  } else {
    ::execv(program, argv);
    failure = errno;
  }
  // The pipe is close-on-exec: a successful exec closes it without a word,
  // so anything that arrives tells the parent why the start failed.
  ssize_t written;
  do {
    written = ::write(report_fd, &failure, sizeof failure);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

}  // namespace

StartResult start_child(const std::string& program, const std::vector<std::string>& args,
                        const std::string& working_dir) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const char* dir = working_dir.empty() ? nullptr : working_dir.c_str();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {false, system_error_text(errno)};

  // Two forks: the middle process ends at once and is reaped here, so the
  // game becomes a child of init and never lingers as a zombie of ours.
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int failure = errno;
    close_quietly(report[0]);
    close_quietly(report[1]);
    return {false, system_error_text(failure)};
  }
  if (middle == 0) {
    close_quietly(report[0]);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) exec_grandchild(program.c_str(), argv.data(), dir, report[1]);
    if (grandchild < 0) {
      const int failure = errno;
      ssize_t written;
      do {
        written = ::write(report[1], &failure, sizeof failure);
      } while (written < 0 && errno == EINTR);
    }
    ::_exit(0);
  }

  close_quietly(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  int failure = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&failure);
  while (got < sizeof failure) {
    const ssize_t n = ::read(report[0], bytes + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close_quietly(report[0]);
  if (got == 0) return {true, {}};
  if (got < sizeof failure) return {false, "the child process ended before it could start the program"};
  return {false, system_error_text(failure)};
}

StartResult start_once_closed(const std::string& program, const std::string& working_dir,
                              int give_up_after_seconds, int& hold) {
  std::string path = program;
  char* const argv[] = {path.data(), nullptr};
  const char* dir = working_dir.empty() ? nullptr : working_dir.c_str();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {false, system_error_text(errno)};
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int failure = errno;
    close_quietly(ends[0]);
    close_quietly(ends[1]);
    return {false, system_error_text(failure)};
  }
  if (middle == 0) {
    // Async-signal-safe calls only, as in start_child.
    close_quietly(ends[1]);
    if (::fork() == 0) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long long deadline = now.tv_sec + give_up_after_seconds;
      for (;;) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = deadline - now.tv_sec;
        if (left <= 0) ::_exit(1);
        pollfd wait{ends[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) ::_exit(1);
        char byte;
        const ssize_t n = ::read(ends[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file: every writer has gone. Anything written is no end.
        if (n == 0) break;
        if (n < 0) ::_exit(1);
      }
      close_quietly(ends[0]);
      if (dir != nullptr && ::chdir(dir) != 0) ::_exit(127);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::_exit(0);
  }
  close_quietly(ends[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  hold = ends[1];
  return {true, {}};
}

void lower_thread_priority() noexcept {
  // On Linux the priority of PRIO_PROCESS with a thread's id is that
  // thread's alone.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(now + 5, 19));
}

}  // namespace updater::platform
