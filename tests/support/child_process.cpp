#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/utf8.hpp"
#include "tests/support/record_fixture.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/process.hpp"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace updater::test {

#ifdef _WIN32

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring command_line = platform::utf16_from_utf8_replacing(platform::build_command_line(all));
  const std::wstring exe = platform::utf16_from_utf8_replacing(program);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  if (::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &child)) {
    ::CloseHandle(child.hThread);
    process_ = child.hProcess;
  }
}

ChildProcess::~ChildProcess() {
  if (process_ == nullptr) return;
  if (!ended_) kill_now();
  ::CloseHandle(process_);
}

bool ChildProcess::started() const noexcept { return process_ != nullptr; }

void ChildProcess::kill_now() {
  if (process_ == nullptr || ended_) return;
  ::TerminateProcess(process_, 137);
  ::WaitForSingleObject(process_, 30'000);
  ended_ = true;
}

int ChildProcess::wait_for_exit(int seconds) {
  if (process_ == nullptr) return -1;
  if (::WaitForSingleObject(process_, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) return -1;
  ended_ = true;
  DWORD status = 0;
  ::GetExitCodeProcess(process_, &status);
  return static_cast<int>(status);
}

#else

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) kill_now();
}

bool ChildProcess::started() const noexcept { return pid_ > 0; }

void ChildProcess::kill_now() {
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
}

int ChildProcess::wait_for_exit(int seconds) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

#endif

bool wait_for_file(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::filesystem::path native = platform::path_from_utf8(path);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (std::filesystem::exists(native, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace updater::test
