// The Windows program's entry: settle the configuration, build the window,
// run the message loop until the window is destroyed.
#include <windows.h>

#include <string>

#include "config/config.hpp"
#include "ui/win32/banner.hpp"
#include "ui/win32/window.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const updater::RunMode mode = updater::built_run_mode();
  // The packaged build carries its banner and icon in its own resources.
  updater::install_configuration(updater::settle_configuration(
      updater::this_process_start(mode, std::string(updater::win32::resource_folder))));
  updater::win32::UpdaterApp app;
  return updater::run_until_closed(app);
}
