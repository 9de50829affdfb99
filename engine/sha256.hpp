// A streaming SHA-256 digest, fed in pieces and finished once as 64
// lowercase hexadecimal digits: the names of stored chunks and of chunk
// lists. The system's digest computes it, as it does MD5
// (platform/message_digest.hpp).
#pragma once

#include <string>
#include <string_view>

#include "platform/message_digest.hpp"

namespace updater {

class Sha256 : public platform::MessageDigest {
 public:
  // Throws std::bad_alloc when the library cannot give a context.
  Sha256() : MessageDigest(platform::DigestAlgorithm::sha256) {}
};

// The digest of a whole byte string. Throws std::bad_alloc when the library
// cannot give a context.
std::string sha256_hex(std::string_view data);

// Whether `text` has the form of a SHA-256 name: 64 lowercase hexadecimal
// digits.
bool is_sha256_text(std::string_view text) noexcept;

}  // namespace updater
