// The program's entry: settle the configuration, build the window, run the
// event loop until the window is destroyed.
#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "config/config.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "ui/updater_app.hpp"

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
  start.resource_dir = ":/resources";
  return start;
}

}  // namespace

int main(int argc, char** argv) {
  updater::install_configuration(updater::settle_configuration(start_context()));

  std::optional<QApplication> application;
  {
    const updater::EventDispatcherChoice dispatcher;
    application.emplace(argc, argv);
  }
  updater::UpdaterApp app(new QWidget);
  return updater::run_until_closed(app);
}
