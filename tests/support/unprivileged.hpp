// Runs a piece of a test in a child process that lacks the superuser's
// privileges, so that file permissions hold also when the tests run as root
// (as they do in containers). The child's result comes back as text.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support/throws.hpp"

namespace updater::test {

inline constexpr unsigned unprivileged_id = 65534;  // "nobody" on Debian

// `body` runs in a forked child: as user and group 65534 when this process
// is root, as the same user otherwise. Gives what `body` returned, or
// "exception: " and the exception's type and message when it threw.
inline std::string in_unprivileged_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string result;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_id) != 0 || ::setuid(unprivileged_id) != 0)) {
      result = "exception: cannot drop privileges";
    } else {
      const Thrown thrown = thrown_by([&] { result = body(); });
      if (thrown.thrown) result = "exception: " + thrown.description();
    }
    for (std::size_t sent = 0; sent < result.size();) {
      const ssize_t n = ::write(pipe_fds[1], result.data() + sent, result.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    result.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child process failed");
  return result;
}

}  // namespace updater::test
