// The Windows program's entry: settle the configuration, build the window,
// run the message loop until the window is destroyed.
#include <windows.h>

#include <string>

#include "config/config.hpp"
#include "ui/win32/banner.hpp"
#include "ui/win32/window.hpp"

#ifndef UPDATER_PACKAGED
#define UPDATER_PACKAGED 0
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const updater::RunMode mode = UPDATER_PACKAGED ? updater::RunMode::Packaged : updater::RunMode::Development;
  // The packaged build carries its banner and icon in its own resources.
  updater::install_configuration(updater::settle_configuration(
      updater::this_process_start(mode, std::string(updater::win32::resource_folder))));
  updater::win32::UpdaterApp app;
  return updater::run_until_closed(app);
}
