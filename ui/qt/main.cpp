// The program's entry: settle the configuration, build the window, run the
// event loop until the window is destroyed.
#include <QApplication>
#include <QWidget>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "ui/qt/window.hpp"

#ifndef UPDATER_PACKAGED
#define UPDATER_PACKAGED 0
#endif

int main(int argc, char** argv) {
  const updater::RunMode mode = UPDATER_PACKAGED ? updater::RunMode::Packaged : updater::RunMode::Development;
  // The packaged build carries its banner and icon in its own resources.
  updater::install_configuration(
      updater::settle_configuration(updater::this_process_start(mode, ":/resources")));

  std::optional<QApplication> application;
  {
    const updater::EventDispatcherChoice dispatcher;
    application.emplace(argc, argv);
  }
  updater::QtUpdaterApp app(new QWidget);
  return updater::run_until_closed(app);
}
