// The ordinary failure that this system describes itself, thrown by every
// layer above this one: HTTP and network failures, download size and digest
// failures, malformed documents, the publisher's refusals. A trust violation
// has a kind of its own (trust/errors.hpp); the run's edge tells the two
// apart and catches std::exception for everything else.
#pragma once

#include <stdexcept>

namespace updater {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace updater
