// The two kinds of failure that travel through an update run. A trust
// violation ends the run in its security outcome; every other failure in its
// failure outcome. The run's edge catches ManifestSecurityError first, then
// std::exception for everything else (file system, JSON, HTTP).
#pragma once

#include <stdexcept>
#include <string>

namespace updater {

// A published document was refused by the trust policy, or a path it names
// was refused by confinement. Carries the message shown to the player.
class ManifestSecurityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An ordinary failure that this system describes itself (download size and
// digest failures, HTTP and network failures, malformed documents).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace updater
