#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <system_error>

#include "platform/random.hpp"

namespace updater::platform {

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      throw std::system_error(static_cast<int>(ERROR_GEN_FAILURE), std::system_category(), "random source");
    }
    out += piece;
    size -= piece;
  }
}

}  // namespace updater::platform
