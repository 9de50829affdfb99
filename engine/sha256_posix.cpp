#include <openssl/evp.h>

#include <new>

#include "engine/sha256.hpp"
#include "platform/hex.hpp"

namespace updater {

std::string sha256_hex(std::string_view bytes) {
  unsigned char raw[32];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), raw, &length, EVP_sha256(), nullptr) != 1 ||
      length != sizeof raw) {
    throw std::bad_alloc();
  }
  return platform::to_hex(raw, sizeof raw);
}

}  // namespace updater
