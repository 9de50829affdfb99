// Whether a test program runs under Wine, whose emulation of a few system
// answers differs from Windows'. Always false outside Windows.
#pragma once

#ifdef _WIN32
#include "platform/process.hpp"
#endif

namespace updater::test {

inline bool running_under_wine() {
#ifdef _WIN32
  return platform::running_under_wine();
#else
  return false;
#endif
}

}  // namespace updater::test
