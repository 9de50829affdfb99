// The system's cryptographically sound random source. POSIX in
// random_posix.cpp, Windows in random_win.cpp.
#pragma once

#include <cstddef>

namespace updater::platform {

// Fills `out` with `size` random bytes; a failure of the source throws
// std::system_error.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace updater::platform
