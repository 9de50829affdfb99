// The Windows program's entry: settle the configuration, build the window,
// run the message loop until the window is destroyed.
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "config/config.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "ui/win32_banner.hpp"
#include "ui/win32_window.hpp"

#ifndef UPDATER_PACKAGED
#define UPDATER_PACKAGED 0
#endif

namespace {

std::string working_directory_at_start() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return {};
  return updater::platform::utf8_from_path(dir);
}

updater::StartContext start_context() {
  updater::StartContext start;
  start.mode = UPDATER_PACKAGED ? updater::RunMode::Packaged : updater::RunMode::Development;
  start.working_dir = working_directory_at_start();
  const std::string executable = updater::platform::current_executable_path();
  start.program_dir = executable.empty() ? start.working_dir : updater::platform::parent_path(executable);
  // The packaged build carries its banner and icon in its own resources.
  start.resource_dir = std::string(updater::win32::resource_folder);
  return start;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  updater::install_configuration(updater::settle_configuration(start_context()));
  updater::win32::UpdaterApp app;
  return updater::win32::run_until_closed(app);
}
