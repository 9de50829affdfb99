// Installs a configuration for the length of one test: config() is global,
// so a test that needs other values installs them here and the previous
// configuration comes back when the scope ends.
#pragma once

#include <utility>

#include "config/config.hpp"

namespace updater::test {

class ConfigScope {
 public:
  explicit ConfigScope(Config installed) : previous_(config()) {
    install_configuration(std::move(installed));
  }
  ~ConfigScope() { install_configuration(std::move(previous_)); }
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;

 private:
  Config previous_;
};

}  // namespace updater::test
