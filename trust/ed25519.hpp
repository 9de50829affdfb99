// The one Ed25519 verification that the signature check calls. Each build
// has one implementation: libcrypto's on POSIX (ed25519_openssl.cpp),
// libgcrypt's on Windows (ed25519_gcrypt.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace updater {

// True when `signature` is a valid Ed25519 signature of `message` under
// `public_key`, both in their RFC 8032 encodings. Never throws.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t, 64> signature,
                    std::string_view message) noexcept;

}  // namespace updater
