#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <vector>

#include "engine/sha256.hpp"
#include "platform/hex.hpp"

namespace updater {

std::string sha256_hex(std::string_view bytes) {
  // A handful of documents per run: the provider is opened for each.
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    throw std::bad_alloc();
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool done = BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  while (done && !bytes.empty()) {
    // BCryptHashData takes a ULONG length: larger pieces go in parts. The
    // input is only read; the API's pointer lacks the const.
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    done = BCRYPT_SUCCESS(
        ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), part, 0));
    bytes.remove_prefix(part);
  }
  unsigned char raw[32];
  done = done && BCRYPT_SUCCESS(::BCryptFinishHash(hash, raw, sizeof raw, 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(provider, 0);
  if (!done) throw std::bad_alloc();
  return platform::to_hex(raw, sizeof raw);
}

}  // namespace updater
