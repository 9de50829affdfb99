// The SHA-256 digest of a whole byte string, as 64 lowercase hexadecimal
// digits, from the system's own library: libcrypto on POSIX
// (sha256_posix.cpp), BCrypt on Windows (sha256_win.cpp).
#pragma once

#include <string>
#include <string_view>

namespace updater {

// Throws std::bad_alloc when the library cannot give a context.
std::string sha256_hex(std::string_view bytes);

}  // namespace updater
