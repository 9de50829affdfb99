// The one Ed25519 verification that the signature check calls. Each build
// has one implementation: libcrypto's on POSIX (ed25519_openssl.cpp),
// libgcrypt's on Windows (ed25519_gcrypt.cpp). Both are named so that a
// test program can link the two side by side and compare their verdicts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace updater {

// True when `signature` is a valid Ed25519 signature of `message` under
// `public_key`, both in their RFC 8032 encodings. Never throws.
//
// Both implementations give the same verdict on every input: a signature
// whose S is not below the group order is refused, and so is every key that
// ed25519_is_usable_public_key (trust/ed25519_point.hpp) refuses, before
// the library sees it. The libraries disagree among themselves on such keys,
// libcrypto verifies forgeries under some of them, and libgcrypt aborts the
// process on others. (libgcrypt's alone also refuses a message of 2^31 bytes
// or more, which it cannot take; no signed document comes near.)
bool ed25519_verify_openssl(std::span<const std::uint8_t, 32> public_key,
                            std::span<const std::uint8_t, 64> signature, std::string_view message) noexcept;
bool ed25519_verify_gcrypt(std::span<const std::uint8_t, 32> public_key,
                           std::span<const std::uint8_t, 64> signature, std::string_view message) noexcept;

// The implementation of this build.
inline bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                           std::span<const std::uint8_t, 64> signature, std::string_view message) noexcept {
#ifdef _WIN32
  return ed25519_verify_gcrypt(public_key, signature, message);
#else
  return ed25519_verify_openssl(public_key, signature, message);
#endif
}

}  // namespace updater
