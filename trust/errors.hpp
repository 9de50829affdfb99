// The failure of trust. A trust violation ends the run in its security
// outcome; every other failure (config/failure.hpp, the file system, JSON,
// HTTP) in its failure outcome. The run's edge catches ManifestSecurityError
// first, then std::exception for everything else.
#pragma once

#include <stdexcept>

namespace updater {

// A published document was refused by the trust policy, or a path it names
// was refused by confinement. Carries the message shown to the player.
class ManifestSecurityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace updater
